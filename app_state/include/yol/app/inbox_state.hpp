// The holders of the local inbox and of the record of sent vaults. Each store is read from the
// data directory on first use, so a command that never touches one never reads it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "yol/app/guarded.hpp"
#include "yol/stores/inbox_store.hpp"
#include "yol/stores/sent_store.hpp"

namespace yol::app {

struct InboxState {
    explicit InboxState(std::filesystem::path d)
        : dir(std::move(d)), store("inbox mutex poisoned"), sent("sent mutex poisoned") {}

    std::filesystem::path dir;  // the data directory
    yol::stores::InboxLimits limits;
    Guarded<std::optional<yol::stores::InboxStore>> store;  // "inbox mutex poisoned: {}"
    Guarded<std::optional<yol::stores::SentStore>> sent;    // "sent mutex poisoned: {}"
};

// Runs `f(S&)` under the lock, loading the store with `load()` first if needed. Errors: the
// lock's text or the load error. `f` must return a value.
template <class S, class Load, class F>
auto with_loaded(Guarded<std::optional<S>>& guarded, Load&& load, F&& f)
    -> yol::Result<std::decay_t<std::invoke_result_t<F&, S&>>, std::string> {
    using R = std::decay_t<std::invoke_result_t<F&, S&>>;
    auto outer = guarded.with([&](std::optional<S>& slot) -> yol::Result<R, std::string> {
        if (!slot) {
            auto loaded = load();
            if (!loaded) return yol::unexpected(std::move(loaded).error());
            slot.emplace(std::move(*loaded));
        }
        return R(f(*slot));
    });
    if (!outer) return yol::unexpected(std::move(outer).error());
    return std::move(*outer);
}

template <class F>
auto with_inbox(InboxState& state, F&& f) {
    return with_loaded(state.store, [&] { return yol::stores::InboxStore::load(state.dir, state.limits); },
                       std::forward<F>(f));
}

// The record of sent vaults, "sent.json" beside the inbox.
template <class F>
auto with_sent(InboxState& state, F&& f) {
    return with_loaded(state.sent, [&] { return yol::stores::SentStore::load(state.dir / "sent.json"); },
                       std::forward<F>(f));
}

}  // namespace yol::app
