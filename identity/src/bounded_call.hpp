// libsecret's calls block on D-Bus and may wait for an unlock prompt nobody answers, so each
// one runs on its own worker thread and the caller waits only up to a deadline; a late answer
// is cancelled and dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gio/gio.h>

namespace yol::identity {

// Runs `work` on a worker thread; nullopt when it has not finished within `limit`.
template <class R>
std::optional<R> run_bounded(std::function<R(GCancellable*)> work, std::chrono::milliseconds limit) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::optional<R> result;
    };
    auto shared = std::make_shared<Shared>();
    GCancellable* cancel = g_cancellable_new();
    g_object_ref(cancel);  // one reference for the worker
    std::thread([shared, cancel, work = std::move(work)] {
        R r = work(cancel);
        g_object_unref(cancel);
        std::lock_guard l(shared->m);
        shared->result.emplace(std::move(r));
        shared->cv.notify_all();
    }).detach();

    std::unique_lock l(shared->m);
    bool done = shared->cv.wait_for(l, limit, [&] { return shared->result.has_value(); });
    std::optional<R> out;
    if (done) out = std::move(shared->result);
    l.unlock();
    if (!done) g_cancellable_cancel(cancel);
    g_object_unref(cancel);
    return out;
}

}  // namespace yol::identity
