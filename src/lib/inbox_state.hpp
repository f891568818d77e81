// The local inbox's holder. The store is read from the data directory on first use, so a
// command that never touches the inbox never reads it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/guarded.hpp"
#include "yol/stores/inbox_store.hpp"

namespace yol::app {

struct InboxState {
    explicit InboxState(std::filesystem::path d) : dir(std::move(d)), store("inbox mutex poisoned") {}

    std::filesystem::path dir;  // the data directory
    yol::stores::InboxLimits limits;
    Guarded<std::optional<yol::stores::InboxStore>> store;  // "inbox mutex poisoned: {}"
};

// Runs `f(InboxStore&)` under the lock (loading the store first if needed). Errors: the lock's
// text or the load error. `f` must return a value.
template <class F>
auto with_inbox(InboxState& state, F&& f)
    -> yol::Result<std::decay_t<std::invoke_result_t<F&, yol::stores::InboxStore&>>, std::string> {
    using R = std::decay_t<std::invoke_result_t<F&, yol::stores::InboxStore&>>;
    auto outer = state.store.with([&](std::optional<yol::stores::InboxStore>& slot) -> yol::Result<R, std::string> {
        if (!slot) {
            auto loaded = yol::stores::InboxStore::load(state.dir, state.limits);
            if (!loaded) return yol::unexpected(std::move(loaded).error());
            slot.emplace(std::move(*loaded));
        }
        return R(f(*slot));
    });
    if (!outer) return yol::unexpected(std::move(outer).error());
    return std::move(*outer);
}

}  // namespace yol::app
