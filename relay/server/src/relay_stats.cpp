/*
 * Turns the relay's counters into one line of text and zeroes them, so each summary covers only
 * what was counted since the one before.
 */
#include "yol/relay/server/relay_stats.hpp"

namespace yol::relay::server {

std::string RelayStats::take_summary() {
    std::string line;
    bool any = false;
    auto add = [&](const char* name, std::atomic<std::uint64_t>& counter) {
        // Reading and zeroing are one atomic step: an increment from another thread lands in this
        // summary or the next, and is not lost between them.
        const std::uint64_t v = counter.exchange(0);
        any = any || v != 0;
        if (!line.empty()) line += ' ';
        line += name;
        line += '=';
        line += std::to_string(v);
    };
    add("connections", connections);
    add("connection-limit", connection_limit);
    add("evicted", evicted);
    add("address-limit", address_limit);
    add("prefix-limit", prefix_limit);
    add("address-rate", address_rate);
    add("handshake-failures", handshake_failures);
    add("no-request", no_request);
    add("reply-failures", reply_failures);
    add("deliveries", deliveries);
    add("fetches", fetches);
    add("acks", acks);
    add("sender-lists", sender_lists);
    add("bytes-in", bytes_in);
    add("bytes-out", bytes_out);
    add("links", links);
    add("rings", rings);
    add("link-drops", link_drops);
    std::string refusals;
    for (ErrorCode code : kAllErrorCodes) {
        const std::uint64_t v = refused[static_cast<std::size_t>(code)].exchange(0);
        // Codes without refusals are left out, unlike the counters above, which are printed even
        // at zero.
        if (v == 0) continue;
        any = true;
        if (!refusals.empty()) refusals += ' ';
        refusals += std::string(error_code_text(code)) + "=" + std::to_string(v);
    }
    // The line always has text by now, so only this flag can tell an idle period.
    if (!any) return {};
    return line + " refused[" + refusals + "]";
}

}  // namespace yol::relay::server
