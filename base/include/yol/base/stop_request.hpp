// The user's request to end the process, as one callback: the signals of POSIX and the console
// events of Windows look alike to the code that stops cleanly.
#pragma once

#include <functional>

namespace yol::base {
// Calls on_stop once, from a thread of its own, when the user asks the process to end
// (SIGINT/SIGTERM on POSIX; Ctrl+C, Ctrl+Break, console close on Windows). Call it before
// any other thread starts. Later calls are ignored.
void on_stop_request(std::function<void()> on_stop);
}  // namespace yol::base
