/*
 * Moves store work onto one thread, so callers queue it and go on. deliver() and run() add to the
 * queues under mutex_ and wake loop(), which takes work out, unlocks, runs the jobs and then hands
 * the deliveries to the store as one batch. deliveries_ and waiting_ run in parallel: the callback
 * at an index belongs to the delivery at that index, so both must change together.
 */
#include "yol/relay/server/store_worker.hpp"

#include <pthread.h>

#include <exception>
#include <utility>

namespace yol::relay::server {


namespace {

StoreError internal_error(std::string detail) { return StoreError{StoreError::Kind::Internal, std::move(detail)}; }

}  // namespace

// A max_batch of 0 is raised to 1; with 0, loop() would take out empty batches and never drain the
// queue. The thread can enter loop() at once, so the members it uses must be declared before
// thread_.
StoreWorker::StoreWorker(std::shared_ptr<MailboxStore> store, std::size_t max_batch)
    : store_(std::move(store)), max_batch_(max_batch == 0 ? 1 : max_batch), thread_([this] { loop(); }) {}

StoreWorker::~StoreWorker() { stop(); }

void StoreWorker::deliver(Delivery delivery, DeliverDone done) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            deliveries_.push_back(std::move(delivery));
            waiting_.push_back(std::move(done));
            wake_.notify_one();
            return;
        }
    }
    // Called on the caller's own thread after the lock is released, so the callback may call back
    // into the worker without deadlock.
    done(unexpected(internal_error("relay is stopping")));
}

// False means the job was dropped and will not run.
bool StoreWorker::run(Job job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return true;
}

// Refuses new work, but what is already queued still runs, because loop() returns only once both
// queues are empty.
void StoreWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) {
        // The last owner may let go from a callback on the worker itself.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void StoreWorker::loop() {
    pthread_setname_np(pthread_self(), "yol-store");  // tells it apart in top -H and perf
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !deliveries_.empty() || !jobs_.empty(); });
        if (deliveries_.empty() && jobs_.empty()) return;  // stopping, nothing left

        std::vector<Job> jobs = std::move(jobs_);
        // A moved-from vector has an unspecified content, so it is cleared before it is used
        // again.
        jobs_.clear();
        std::vector<Delivery> batch;
        std::vector<DeliverDone> done;
        if (deliveries_.size() <= max_batch_) {
            batch = std::move(deliveries_);
            done = std::move(waiting_);
            deliveries_.clear();
            waiting_.clear();
        } else {
            // Takes the oldest max_batch_ entries from both queues. With a limit of 2 and 5
            // waiting, three passes take 2, 2 and 1, in order.
            const auto n = static_cast<std::ptrdiff_t>(max_batch_);
            batch.assign(std::make_move_iterator(deliveries_.begin()), std::make_move_iterator(deliveries_.begin() + n));
            done.assign(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.begin() + n));
            deliveries_.erase(deliveries_.begin(), deliveries_.begin() + n);
            waiting_.erase(waiting_.begin(), waiting_.begin() + n);
        }
        // The store and the callbacks run unlocked, so other threads can go on queueing and a
        // callback may itself call deliver().
        lock.unlock();

        for (auto& job : jobs) job(*store_);
        jobs.clear();
        if (!batch.empty()) {
            std::vector<DeliverOutcome> outcomes;
            StoreError failure = internal_error("deliver: no outcome");
            try {
                outcomes = store_->deliver_batch(batch);
            } catch (const std::exception& e) {
                outcomes.clear();
                failure = internal_error(std::string("deliver: ") + e.what());
            }
            // Outcomes match deliveries by index. For 3 deliveries and 2 outcomes, the third
            // callback gets "deliver: no outcome"; after an exception, each one gets the
            // exception's text.
            for (std::size_t i = 0; i < batch.size(); ++i) {
                // A deposit the store gave no outcome for cannot be vouched for.
                if (i < outcomes.size())
                    done[i](std::move(outcomes[i]));
                else
                    done[i](unexpected(failure));
            }
        }
        lock.lock();
    }
}

}  // namespace yol::relay::server
