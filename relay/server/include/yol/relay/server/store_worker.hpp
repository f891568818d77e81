// The thread that talks to the mailbox store, so a database sync never holds up a network
// thread. Deposits that queue up while one commit is running go into the next commit
// together (group commit); every deposit is answered only after the commit that holds it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "yol/relay/server/mailbox_store.hpp"

namespace yol::relay::server {

class StoreWorker {
public:
    using DeliverDone = std::function<void(DeliverOutcome)>;
    using Job = std::function<void(MailboxStore&)>;

    // At most `max_batch` deposits share one commit, which bounds how long one waits for others.
    explicit StoreWorker(std::shared_ptr<MailboxStore> store, std::size_t max_batch = 256);
    ~StoreWorker();
    StoreWorker(const StoreWorker&) = delete;
    StoreWorker& operator=(const StoreWorker&) = delete;

    // Queues a deposit; `done` runs on the worker thread with its outcome once the batch
    // holding it has committed. After stop() it runs at once with an internal error.
    void deliver(Delivery delivery, DeliverDone done);
    // Queues `job` to run on the worker thread, between batches; false, and the job is
    // dropped unrun, after stop().
    bool run(Job job);
    // Finishes everything already queued, then ends the thread. Later calls are refused.
    void stop();

private:
    void loop();

    std::shared_ptr<MailboxStore> store_;
    const std::size_t max_batch_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Delivery> deliveries_;
    std::vector<DeliverDone> waiting_;  // one per queued delivery
    std::vector<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace yol::relay::server
