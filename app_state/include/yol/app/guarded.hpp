// A value behind a mutex with a broken flag: if a function run under the lock throws,
// the lock is broken for good and every later use fails with a fixed text.
#pragma once

#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "yol/base/error_code.hpp"
#include "yol/base/result.hpp"

namespace yol::app {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
public:
    // `prefix` names the lock in its error text, e.g. "peer store mutex poisoned".
    template <class... Args>
    explicit Guarded(std::string prefix, Args&&... args) : prefix_(std::move(prefix)), value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs `f(T&)` under the lock and returns its value, or the broken-lock error (BrokenLock,
    // "<prefix>: poisoned lock: ...") when the lock is broken. An exception escaping `f` breaks
    // the lock and propagates.
    template <class F>
    auto try_with(F&& f) -> yol::Result<std::decay_t<std::invoke_result_t<F&, T&>>, yol::Error> {
        using R = std::decay_t<std::invoke_result_t<F&, T&>>;
        std::lock_guard lock(mutex_);
        if (broken_) return yol::unexpected(broken_error());
        try {
            if constexpr (std::is_void_v<R>) {
                f(value_);
                return {};
            } else {
                return R(f(value_));
            }
        } catch (...) {
            broken_ = true;
            throw;
        }
    }

    // As try_with, for callers that report the text only.
    template <class F>
    auto with(F&& f) -> yol::Result<std::decay_t<std::invoke_result_t<F&, T&>>, std::string> {
        auto done = try_with(std::forward<F>(f));
        if (!done) return yol::unexpected(std::move(done).error().text);
        if constexpr (std::is_void_v<std::decay_t<std::invoke_result_t<F&, T&>>>) {
            return {};
        } else {
            return std::move(*done);
        }
    }

    bool broken() const {
        std::lock_guard lock(mutex_);
        return broken_;
    }

    std::string poisoned_text() const { return prefix_ + ": " + kPoisonedLockText; }
    yol::Error broken_error() const { return yol::make_error(yol::ErrorCode::BrokenLock, poisoned_text()); }

private:
    mutable std::mutex mutex_;
    bool broken_ = false;
    std::string prefix_;
    T value_;
};

}  // namespace yol::app
