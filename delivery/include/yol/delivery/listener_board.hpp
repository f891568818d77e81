// What became of the pairing listeners behind the QR cards: the page asks for the outcome
// of the current card (a re-paired, already known peer is a success too) and can end every
// listener that still waits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace yol::delivery {

class ListenerBoard {
public:
    using Json = nlohmann::ordered_json;

    // A new card's listener, from now on the current one. `cancel` must make it end soon;
    // it is called at most once, from any thread, never under the board's lock.
    std::uint64_t open(std::function<void()> cancel);
    // The listener ended: with the paired peer's record, or with its error text.
    void paired(std::uint64_t id, Json peer);
    void failed(std::uint64_t id, std::string error);

    // The current card: {"state", "peer", "error"}; state is "none" (no card yet), "waiting",
    // "paired" (peer filled), "failed" (error filled) or "cancelled".
    Json current() const;
    // Ends every listener still waiting; how many there were. A listener that pairs before
    // it notices still reports "paired": the peer is stored by then.
    std::size_t cancel_all();

private:
    struct Entry {
        std::string state = "waiting";
        Json peer;
        std::string error;
        bool cancel_asked = false;
        std::function<void()> cancel;
    };
    void finish(std::uint64_t id, Entry&& outcome);

    mutable std::mutex m_;
    std::uint64_t next_ = 1;
    std::uint64_t current_ = 0;
    std::map<std::uint64_t, Entry> entries_;  // the current card and every one still waiting
};

}  // namespace yol::delivery
