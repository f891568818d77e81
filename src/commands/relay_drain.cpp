/*
 * Empties the own relay mailbox in rounds: fetch a batch, sort it by payload kind, store vaults
 * and chats, then acknowledge what was dealt with. Storing comes before acknowledging, so a crash
 * in between leads to a repeat and not to a loss. store_vaults works on the inbox inside
 * with_inbox and reports through a RoundTally, from which drain_relay takes its totals and part of
 * the ack list.
 */
#include "commands/relay_drain.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <utility>
#include <variant>

#include "commands/vault_payloads.hpp"
#include "lib/inbox_state.hpp"
#include "yol/base/encoding.hpp"

namespace yol::app {

namespace {

namespace rl = yol::relay;
using yol::stores::AddOutcome;
using yol::stores::InboxStore;

// `env` points into the batch fetched in the current round, so a Held must not outlive that round.
struct Held {
    const rl::FetchedEnvelope* env;
    RelayPayload payload;
};

// `stored` lists the envelopes that may be acknowledged, repeats and rejected ones included. It
// can be non-empty alongside `error`, when a later envelope of the round failed.
struct RoundTally {
    std::vector<rl::EnvelopeId> stored;
    std::uint32_t vaults = 0, parts = 0, discarded = 0, duplicates = 0, dropped = 0;
    std::optional<std::string> error;
};

// A fault injection for the crash tests: die after storing, before acknowledging.
void maybe_die_before_ack() {
    if (const char* v = std::getenv("YOL_FAULT_KILL_BEFORE_ACK"); v && std::string_view(v) == "1")
        ::kill(::getpid(), SIGKILL);
}

// The same vault handed over directly before: the sender's wait for the confirmation ran out
// and it used the relay too. Same sender, clock reading, name and size.
bool arrived_directly(const InboxStore& s, const yol::stores::VaultMeta& m, std::size_t size) {
    for (const auto& it : s.items())
        if (it.arrival == "direct" && it.sender_hex == m.sender_hex && it.sent_at == m.sent_at &&
            it.size == size && it.filename == m.filename)
            return true;
    return false;
}

RoundTally store_vaults(InboxStore& s, const std::vector<Held>& held, const std::set<std::string, std::less<>>& paired) {
    RoundTally t;
    const std::uint64_t now = yol::now_millis();
    for (const auto& h : held) {
        const std::string id_hex = yol::hex_encode(h.env->id);
        // Duplicate is the starting value because a vault that already arrived directly is only
        // remembered by its id, and is then counted as a repeat below.
        yol::Result<AddOutcome, std::string> r = AddOutcome::Duplicate;
        if (const auto* whole = std::get_if<WholeVault>(&h.payload)) {
            if (arrived_directly(s, whole->meta, whole->bytes.size())) s.remember(id_hex, now);
            else r = s.add_vault(whole->meta, whole->bytes, id_hex, now);
        }
        else if (const auto* piece = std::get_if<VaultPiece>(&h.payload))
            r = s.add_part(piece->meta, piece->part, id_hex, now);
        // Stops at the first failure but keeps what came before: with three envelopes and the
        // second failing, the first is still saved and acknowledged, and the third is not tried.
        if (!r) {
            t.error = std::move(r).error();
            break;
        }
        switch (*r) {
            case AddOutcome::Stored:
                // A piece that completes its vault counts as a vault, not as a part: the outcomes
                // Stored, Stored, Completed for three pieces give two parts and one vault.
                ++(std::holds_alternative<WholeVault>(h.payload) ? t.vaults : t.parts);
                break;
            case AddOutcome::Completed: ++t.vaults; break;
            case AddOutcome::Duplicate: ++t.duplicates; break;
            case AddOutcome::Rejected: ++t.discarded; break;
        }
        // Reached for repeats and rejected envelopes as well; without the acknowledgement they
        // would stay in the mailbox and be fetched again.
        t.stored.push_back(h.env->id);
    }
    // Runs before the save, so that one write covers both the additions and the removals.
    t.dropped = static_cast<std::uint32_t>(s.tidy(paired, now));
    if (auto saved = s.save(); !saved) {
        // Nothing of this round is durable: forget it in memory too, so a later round does
        // not take the envelopes for repeats and acknowledge them.
        t.error = std::move(saved).error();
        t.stored.clear();
        if (auto reloaded = InboxStore::load(s.dir(), s.limits()); reloaded) s = std::move(*reloaded);
    }
    return t;
}

}  // namespace

asio::awaitable<yol::Result<DrainCounts, std::string>> drain_relay(App& app, relay::RelayClient& client) {
    DrainCounts counts;
    auto peers = snapshot(app.peers());
    if (!peers) co_return yol::unexpected(std::move(peers).error());
    // Built once per drain, so a peer paired or removed meanwhile is not noticed until the next
    // call. Senders are looked up as hex, the form the peer ids must have.
    std::set<std::string, std::less<>> paired;
    for (const auto& p : peers->peers) paired.insert(p.id);

    // fetch is given no position to continue from, so later rounds rely on the acknowledgements to
    // clear the envelopes already handled.
    for (int round = 0; round < kDrainMaxRounds; ++round) {
        auto fetch = client.fetch(kDrainFetchLimit);
        auto fetched = co_await std::move(fetch);
        if (!fetched) co_return yol::unexpected("relay fetch: " + fetched.error().text());
        counts.fetched += static_cast<std::uint32_t>(fetched->envelopes.size());

        std::vector<rl::EnvelopeId> ack;
        std::vector<Held> vaults;
        std::vector<const rl::FetchedEnvelope*> chats;
        for (const auto& env : fetched->envelopes) {
            const std::string sender = yol::hex_encode(env.from);
            RelayPayload payload = classify_payload(env.envelope, sender);
            if (std::holds_alternative<ChatPayload>(payload)) {
                // A chat from a sender who is not paired is acknowledged unread, so it does not
                // return. Vaults get no such test here; the paired set goes on to tidy instead.
                if (paired.contains(sender)) {
                    chats.push_back(&env);
                } else {
                    ++counts.discarded;
                    ack.push_back(env.id);
                }
            } else if (std::holds_alternative<Junk>(payload)) {
                ++counts.discarded;
                ack.push_back(env.id);
            } else {
                vaults.push_back({&env, std::move(payload)});
            }
        }

        std::optional<std::string> failure;
        if (!vaults.empty()) {
            auto tally = with_inbox(app.inbox(), [&](InboxStore& s) { return store_vaults(s, vaults, paired); });
            // Leaves before any acknowledgement, so even the junk of this round stays on the
            // relay.
            if (!tally) co_return yol::unexpected(std::move(tally).error());
            counts.vaults += tally->vaults;
            counts.parts += tally->parts;
            counts.discarded += tally->discarded;
            counts.duplicates += tally->duplicates;
            counts.dropped += tally->dropped;
            ack.insert(ack.end(), tally->stored.begin(), tally->stored.end());
            failure = tally->error;
        }
        // After a vault failure the chats are not attempted; they stay unacknowledged for a later
        // drain.
        if (!failure && !chats.empty()) {
            auto stored = store_incoming_chats(app, chats);
            if (!stored) {
                failure = std::move(stored).error();
            } else {
                counts.chats += *stored;
                for (const auto* env : chats) ack.push_back(env->id);
            }
        }

        maybe_die_before_ack();
        // Runs even when storing failed, so the part of the round that did succeed is not fetched
        // again.
        if (!ack.empty()) {
            // What was stored (or discarded) this round and nothing else.
            auto acked = client.ack(std::move(ack));
            auto deleted = co_await std::move(acked);
            if (!deleted) {
                counts.ack_error = "relay ack: " + deleted.error().text();
                // A failed acknowledgement alone is no failed drain: the mail is stored, so the
                // counts are returned with ack_error set. A storage failure takes precedence and
                // is returned below.
                if (!failure) co_return counts;
            }
        }
        if (failure) co_return yol::unexpected(std::move(*failure));
        // The second test ends the drain when the relay reports more but sends an empty batch,
        // which would otherwise use up the remaining rounds.
        if (!fetched->has_more || fetched->envelopes.empty()) co_return counts;
    }
    // Reached when the last permitted round still reported more mail, so the caller can tell a
    // capped drain from a finished one.
    counts.more = true;
    co_return counts;
}

}  // namespace yol::app
