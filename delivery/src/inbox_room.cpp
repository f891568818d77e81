/*
 * Turns a refusal to take in a vault into a storage-full error and an event that carries it. The
 * event reuses the error's code and text, so both say the same. The service remembers a key for
 * the last notice and decides through it whether another event goes out.
 */
#include "yol/delivery/inbox_room.hpp"

#include <utility>

#include "yol/delivery/events.hpp"
#include "yol/delivery/service.hpp"

namespace yol::delivery {

namespace {

// Integer division rounds down: 1,572,864 bytes reads "1 MiB", and less than 1,048,576 reads "0
// MiB".
std::string mib(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

}  // namespace

yol::Error no_room_error(const NoRoomNotice& notice, const yol::stores::InboxLimits& limits) {
    // The disk floor is the one reason tested for; any other value falls through to the per-sender
    // text below.
    if (notice.why == yol::stores::NoRoom::DiskFloor)
        return yol::make_error(yol::ErrorCode::StorageFull,
                               "The disk is nearly full: no new vaults are taken in until " +
                                   mib(limits.min_free_disk_bytes) +
                                   " are free again. They wait on the relay or with the sender; nothing "
                                   "received so far is lost.");
    return yol::make_error(yol::ErrorCode::StorageFull,
                           notice.sender_name + "'s device holds as much of this inbox as one device may (" +
                               std::to_string(limits.peer_max_items) + " vaults, " + mib(limits.peer_max_bytes) +
                               ", " + std::to_string(limits.peer_max_arriving) +
                               " arriving in pieces at once): remove some of its vaults to receive more. "
                               "The rest wait on the relay.");
}

void tell_no_room(Service& service, const NoRoomNotice& notice) {
    // The key joins reason and sender: reason 1 from "ab12" gives "1ab12", so another reason or
    // sender makes a different key.
    const std::string key = std::to_string(static_cast<int>(notice.why)) + notice.sender_hex;
    if (!service.note_no_room(key)) return;
    const auto error = no_room_error(notice, service.inbox().limits);
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["reason"] = notice.why == yol::stores::NoRoom::DiskFloor ? "disk" : "peer_quota";
    payload["code"] = yol::error_code_name(error.code);
    payload["from_hex"] = notice.sender_hex;
    payload["sender_name"] = notice.sender_name;
    payload["text"] = error.text;
    service.emit(kInboxNoRoomEvent, std::move(payload));
}

// The result is dropped because clearing emits no event.
void clear_no_room(Service& service) { service.note_no_room(std::string()); }

}  // namespace yol::delivery
