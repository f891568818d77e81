// The console's control events as a stop request. The system calls the handler on a thread of
// its own; for Ctrl+C and Ctrl+Break returning TRUE is the whole answer, but for the console's
// close (and logoff, shutdown) the process ends as soon as the handler returns, so there the
// handler waits while the program stops, up to a little less than the system allows.
#include "yol/base/stop_request.hpp"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace yol::base {

namespace {

// The system ends a process whose close handler has not returned after 5 s.
constexpr std::chrono::milliseconds kCloseGrace{4500};

struct StopState {
    std::mutex m;
    std::condition_variable cv;
    bool requested = false;
};

// Never freed: the handler and the waiting thread may still run while statics are destroyed.
StopState& state() {
    static StopState* s = new StopState;
    return *s;
}

BOOL WINAPI on_console_event(DWORD event) {
    const bool closing = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (!closing && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    StopState& s = state();
    {
        std::lock_guard lock(s.m);
        s.requested = true;
    }
    s.cv.notify_all();
    // The program's exit ends this thread with the rest; the grace only bounds a slow stop.
    if (closing) std::this_thread::sleep_for(kCloseGrace);
    return TRUE;
}

}  // namespace

void on_stop_request(std::function<void()> on_stop) {
    static std::once_flag once;
    std::call_once(once, [&on_stop] {
        std::thread([on_stop = std::move(on_stop)] {
            StopState& s = state();
            std::unique_lock lock(s.m);
            s.cv.wait(lock, [&s] { return s.requested; });
            lock.unlock();
            on_stop();
        }).detach();
        ::SetConsoleCtrlHandler(on_console_event, TRUE);
    });
}

}  // namespace yol::base
