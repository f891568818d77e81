#pragma once

#include <functional>

namespace yol::base {
// Calls on_stop once, from a thread of its own, when the user asks the process to end
// (SIGINT/SIGTERM on POSIX; Ctrl+C, Ctrl+Break, console close on Windows). Call it before
// any other thread starts. Later calls are ignored.
void on_stop_request(std::function<void()> on_stop);
}
