// "receipt-v1": a receiver's word that vaults and chat messages from a paired peer are stored on
// its side, which of those messages it could not decrypt, and which of those it has since
// opened after all (a peer that knows no receipts discards them as junk; one that knows no
// "readable" list reads the rest of the record). Writing them, reading them, sending them and taking them in.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "yol/app/state.hpp"
#include "yol/base/result.hpp"
#include "yol/delivery/relay_failover.hpp"
#include "yol/relay/client.hpp"
#include "yol/stores/sent_store.hpp"

namespace yol::delivery {

class Service;

inline constexpr std::string_view kReceiptType = "receipt-v1";

struct Receipt {
    std::vector<yol::stores::VaultReceipt> vaults;
    std::vector<std::string> chats;       // message ids
    std::vector<std::string> unreadable;  // ids of stored messages the receiver could not decrypt
    std::vector<std::string> readable;    // ids reported unreadable before that it has decrypted since

    bool empty() const { return vaults.empty() && chats.empty() && unreadable.empty() && readable.empty(); }
    bool operator==(const Receipt&) const = default;
};

// The receipt as payloads, each at most `room` bytes (one envelope); none when it is empty.
std::vector<std::string> receipt_payloads(const Receipt& receipt, std::size_t room = relay::kMaxFetchableEnvelope);

// A "receipt-v1" record's lists. Entries that do not read are skipped; a list that is not a
// list spoils the record (nullopt).
std::optional<Receipt> read_receipt(const nlohmann::ordered_json& record);

// Sends each sender (id = key hex) its receipt through its relays, the first that takes it, in
// the form its peer reads (sealed_payloads.hpp). A receipt that cannot be sent costs only the
// sender's view of it, so the first failure is returned ("relay receipt: {}", or a relay's
// opening text) and the rest skipped. A sender no longer paired (or that removed the pairing) is
// skipped.
asio::awaitable<std::optional<std::string>> send_receipts(Service& service, const HomeRelays& relays,
                                                          std::map<std::string, Receipt, std::less<>> owed);

// A paired peer's receipt, still to be taken in.
struct ReceiptFrom {
    std::string sender_hex;
    Receipt receipt;
};

// Takes paired peers' receipts in: their vaults become "received", their messages "delivered"
// or, where they could not decrypt them, "unreadable"; an "unreadable" message they read after
// all is "delivered" again (event chat://delivered). Both stores are saved before this
// returns. The events to emit (events.hpp). Errors: a lock's or a store's text.
yol::Result<std::vector<std::pair<const char*, nlohmann::ordered_json>>, std::string> take_receipts(
    Service& service, const std::vector<ReceiptFrom>& held);

}  // namespace yol::delivery
