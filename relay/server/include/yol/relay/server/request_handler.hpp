// One relay request in, one reply out: the mailbox logic without sockets. The caller is the
// key the channel authenticated, never anything the request says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "yol/noise/limits.hpp"
#include "yol/relay/server/error_code.hpp"
#include "yol/relay/server/mailbox_store.hpp"
#include "yol/relay/wire.hpp"

namespace yol::relay::server {

inline constexpr std::size_t kMaxReplyBytes = yol::noise::kMaxTransportPlaintext;  // one transport message
// Longest text of the client's own that an error reply quotes back.
inline constexpr std::size_t kMaxQuotedBytes = 200;

// The largest envelope a FetchResult can still carry alone in one transport message;
// a deposit above it could never be handed back, so it is refused up front.
std::size_t max_fetchable_envelope();

struct HandlerLimits {
    std::size_t max_envelope_bytes = MAX_ENVELOPE_BYTES;
    std::uint32_t max_fetch = 100;
};

struct HandlerOutcome {
    RelayMessage reply;
    std::string refusal;  // empty when served; otherwise "code: reason" for the log
    ErrorCode code = ErrorCode::Internal;  // meaningful only with a refusal
};

// An Error reply with its code, and the outcome that carries it.
HandlerOutcome refuse(ErrorCode code, std::string msg);

// A request decoded and checked, before the store is touched: either already answered, or the
// store work that answers it. Deciding this needs no store, so it can run on any thread.
// The owner's own requests also tell the store that the owner connected, unless the caller
// already knows that the store knows (note_owner false).
struct FetchWork {
    Key32 caller{};
    std::uint32_t limit = 0;  // already capped
    std::uint64_t now_ms = 0;
    bool note_owner = true;
};
struct AckWork {
    Key32 caller{};
    std::vector<EnvelopeId> ids;
    std::uint64_t now_ms = 0;
    bool note_owner = true;
};
struct SendersWork {
    Key32 caller{};
    std::vector<Key32> senders;  // already checked: at most kMaxAcceptedSenders
    std::uint64_t now_ms = 0;
    Bytes source;  // the caller's network as the server names it (empty: no quota)
};
// The caller asks to keep this connection as its link: answered with LinkAttachAck, then the
// server rings it on this connection.
struct AttachWork {
    Key32 caller{};
};
using PreparedRequest = std::variant<HandlerOutcome, Delivery, FetchWork, AckWork, SendersWork, AttachWork>;

PreparedRequest prepare_request(const Key32& caller, std::span<const std::uint8_t> request,
                                const HandlerLimits& limits, std::uint64_t now_ms);
// The answer to a LinkAttach: this relay's version and the largest ring payload it sends.
HandlerOutcome attach_reply();
// The reply to a Deliver once the store has decided.
HandlerOutcome deliver_reply(const DeliverOutcome& stored);
HandlerOutcome run_store_work(MailboxStore& store, const FetchWork& work);
HandlerOutcome run_store_work(MailboxStore& store, const AckWork& work);
HandlerOutcome run_store_work(MailboxStore& store, const SendersWork& work);

// All of the above in one call, on the caller's thread.
HandlerOutcome handle_request(MailboxStore& store, const Key32& caller, std::span<const std::uint8_t> request,
                              const HandlerLimits& limits, std::uint64_t now_ms);

}  // namespace yol::relay::server
