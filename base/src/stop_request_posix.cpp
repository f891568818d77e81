#include "yol/base/stop_request.hpp"

#include <signal.h>

#include <atomic>
#include <thread>
#include <utility>

namespace yol::base {

void on_stop_request(std::function<void()> on_stop) {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked here, so every thread started afterwards inherits the mask and only the waiter
    // below ever takes these signals.
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Detached: it waits for the whole life of the process, and the process may end without
    // any signal.
    std::thread([stop, on_stop = std::move(on_stop)] {
        for (;;) {
            int sig = 0;
            if (::sigwait(&stop, &sig) == 0 && (sig == SIGINT || sig == SIGTERM)) break;
        }
        on_stop();
    }).detach();
}

}  // namespace yol::base
