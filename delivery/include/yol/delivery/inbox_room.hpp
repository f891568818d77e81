// When the inbox takes nothing new in (the disk is nearly full, or a paired device holds its
// share already), the user is told why in plain words: in the sync's answer and as the event
// "inbox://no-room" (events.hpp). Nothing stored is touched; the refused vault waits with its
// sender.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "yol/base/error_code.hpp"
#include "yol/stores/inbox_store.hpp"

namespace yol::delivery {

class Service;

struct NoRoomNotice {
    yol::stores::NoRoom why;
    std::string sender_hex;
    std::string sender_name;
};

// The user's words for `notice`, coded StorageFull.
yol::Error no_room_error(const NoRoomNotice& notice, const yol::stores::InboxLimits& limits);

// Tells the page {reason: "disk"|"peer_quota", code: "storage_full", from_hex, sender_name, text},
// once until the inbox takes something in again (a sync every few seconds repeats nothing).
void tell_no_room(Service& service, const NoRoomNotice& notice);
// The inbox took a vault or piece in: the next refusal is news again.
void clear_no_room(Service& service);

}  // namespace yol::delivery
