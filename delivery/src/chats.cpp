#include "yol/delivery/chats.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "yol/base/encoding.hpp"
#include "yol/delivery/service.hpp"
#include "yol/stores/chat_store.hpp"

namespace yol::delivery {

using yol::stores::ChatDirection;
using yol::stores::ChatStatus;
using yol::stores::ChatStore;

std::string new_message_id() {
    using namespace std::chrono;
    const auto ticks = duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(
                           system_clock::now().time_since_epoch())
                           .count();
    const std::uint64_t nanos = ticks > 0 ? static_cast<std::uint64_t>(ticks) * 100u : 0u;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%016llx%08lx", static_cast<unsigned long long>(nanos),
                  static_cast<unsigned long>(static_cast<std::uint32_t>(::getpid())));
    return buf;
}

yol::Result<StoredChats, std::string> store_incoming_chats(Service& service, std::vector<ChatFrom> chats) {
    StoredChats out;
    std::vector<std::pair<std::string, std::string>> added;  // peer id, message id
    for (auto& [peer_id, chat] : chats) {
        // An id and time the sender left out are made here.
        const bool sender_chose_id = chat.msg_id.has_value();
        const std::string msg_id = sender_chose_id ? *chat.msg_id : new_message_id();
        const std::uint64_t timestamp = chat.timestamp ? *chat.timestamp : yol::now_millis();
        // A lost acknowledgement brings the same envelope back; keep one copy. The check and
        // the append share one lock take, so two overlapping fetches cannot both store it.
        auto appended = service.chats().store.with([&](ChatStore& s) {
            if (sender_chose_id && s.has_incoming(peer_id, msg_id)) return false;
            s.append(peer_id, {msg_id, ChatDirection::Incoming, std::move(chat.text), timestamp, ChatStatus::Delivered});
            return true;
        });
        if (!appended) return yol::unexpected(std::move(appended).error());
        if (*appended) {
            ++out.stored;
            added.emplace_back(peer_id, msg_id);
        }
        // Only an id the sender chose means anything to it.
        if (sender_chose_id) out.held[peer_id].push_back(msg_id);
    }
    if (out.stored == 0) return out;
    auto saved = app::save_chat_store(service.chats());
    if (saved) return out;
    // Kept only in memory they would count as repeats next time and be acknowledged unsaved.
    (void)service.chats().store.with([&](ChatStore& s) {
        for (const auto& [peer_id, msg_id] : added) {
            auto conv = s.conversations.find(peer_id);
            if (conv == s.conversations.end()) continue;
            std::erase_if(conv->second, [&](const yol::stores::ChatMessage& m) {
                return m.id == msg_id && m.direction == ChatDirection::Incoming;
            });
            if (conv->second.empty()) s.conversations.erase(conv);
        }
    });
    return yol::unexpected(std::move(saved).error());
}

}  // namespace yol::delivery
