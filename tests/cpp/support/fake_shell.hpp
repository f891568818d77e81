// An in-memory Shell for command tests: scripted dialog answers, recorded requests,
// a scripted clipboard outcome and recorded events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace yol::test {

// Lets a test play the user: it queues Steps, and each dialog records its request, takes the next
// Step and answers, drops or holds the callback. Clipboard texts, events and notices are recorded
// too, and the getters return copies. One mutex guards all of this, so a test may look while
// commands run on other threads. Callbacks are called only after the mutex is released, so they
// can call back into the shell without deadlock.
class FakeShell final : public app::Shell {
public:
    // What the next dialog does. Answer: call back with it; Drop: destroy the callback
    // uncalled; Hold: keep the callback for answer_held().
    struct Step {
        enum class Kind { Answer, Drop, Hold } kind = Kind::Answer;
        app::DialogAnswer answer;
    };
    static Step chosen(std::string path) { return {Step::Kind::Answer, {app::DialogAnswer::Kind::Chosen, std::move(path)}}; }
    static Step cancelled() { return {Step::Kind::Answer, {app::DialogAnswer::Kind::Cancelled, {}}}; }
    static Step invalid(std::string why) { return {Step::Kind::Answer, {app::DialogAnswer::Kind::Invalid, std::move(why)}}; }
    static Step dropped() { return {Step::Kind::Drop, {}}; }
    static Step held() { return {Step::Kind::Hold, {}}; }

    // Save and open dialogs draw from the same queue, first in, first out, so Steps must be queued
    // in the order the dialogs will appear.
    void script(Step s) {
        std::lock_guard l(m_);
        steps_.push_back(std::move(s));
    }
    // nullopt: the write succeeds.
    void set_clipboard_failure(std::optional<std::string> why) {
        // Unlike a Step, this is not used up: it applies to every later write until it is set
        // again.
        std::lock_guard l(m_);
        clipboard_failure_ = std::move(why);
    }

    void show_save_dialog(app::SaveDialogRequest request, app::DialogCallback done) override {
        {
            std::lock_guard l(m_);
            save_requests_.push_back(std::move(request));
        }
        // The lock must be gone by now, since run_step takes the same non-recursive mutex. The
        // request is stored first, so a test that sees the answer can also see the request.
        run_step(std::move(done));
    }
    void show_open_dialog(app::OpenDialogRequest request, app::DialogCallback done) override {
        {
            std::lock_guard l(m_);
            open_requests_.push_back(std::move(request));
        }
        run_step(std::move(done));
    }
    void write_clipboard(std::string text, app::ClipboardCallback done) override {
        std::optional<std::string> failure;
        {
            std::lock_guard l(m_);
            failure = clipboard_failure_;
            // A failed write leaves no text in the record.
            if (!failure) clipboard_.push_back(std::move(text));
        }
        done(std::move(failure));
    }
    void emit_event(std::string name, nlohmann::ordered_json payload) override {
        std::lock_guard l(m_);
        events_.emplace_back(std::move(name), std::move(payload));
        cv_.notify_all();
    }

    void notify(app::Notice notice) override {
        std::lock_guard l(m_);
        notices_.push_back(std::move(notice));
    }

    // Waits until `n` callbacks are held; false on timeout.
    bool wait_for_held(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // Answered callbacks still count, because their slots stay in held_. With two held and one
        // of them answered, waiting for a third takes n = 3.
        std::unique_lock l(m_);
        return cv_.wait_for(l, limit, [&] { return held_.size() >= n; });
    }
    // Answers the held callback number `i` (in the order the dialogs were shown).
    void answer_held(std::size_t i, app::DialogAnswer answer) {
        app::DialogCallback cb;
        {
            std::lock_guard l(m_);
            // The slot is emptied but not erased, so the numbers of later callbacks do not shift.
            // at() throws for a number not held yet; call wait_for_held(i + 1) first when the
            // dialog opens on another thread.
            cb = std::move(held_.at(i));
            held_.at(i) = nullptr;
        }
        cb(std::move(answer));
    }

    std::vector<app::SaveDialogRequest> save_requests() const { std::lock_guard l(m_); return save_requests_; }
    std::vector<app::OpenDialogRequest> open_requests() const { std::lock_guard l(m_); return open_requests_; }
    std::vector<std::string> clipboard() const { std::lock_guard l(m_); return clipboard_; }
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const { std::lock_guard l(m_); return events_; }
    std::vector<app::Notice> notices() const { std::lock_guard l(m_); return notices_; }

private:
    void run_step(app::DialogCallback done) {
        Step step;
        {
            std::lock_guard l(m_);
            if (steps_.empty()) {
                // An unscripted dialog counts as cancelled, so a command does not hang on it.
                step = cancelled();
            } else {
                step = std::move(steps_.front());
                steps_.pop_front();
            }
            if (step.kind == Step::Kind::Hold) {
                // Stored under the lock that wait_for_held checks with, so a wake-up cannot be
                // missed. The command stays pending until answer_held.
                held_.push_back(std::move(done));
                cv_.notify_all();
                return;
            }
        }
        if (step.kind == Step::Kind::Answer) done(std::move(step.answer));
        // Drop: `done` goes out of scope uncalled.
    }

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<Step> steps_;
    std::optional<std::string> clipboard_failure_;
    std::vector<app::SaveDialogRequest> save_requests_;
    std::vector<app::OpenDialogRequest> open_requests_;
    std::vector<std::string> clipboard_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
    std::vector<app::DialogCallback> held_;
    std::vector<app::Notice> notices_;
};

}  // namespace yol::test
