// Identity backup: status for the page's reminder, export to a passphrase-encrypted
// text, and restore from one. Key derivation and the cipher run outside the store lock.
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>

#include "commands/registry.hpp"
#include "commands/save_dialog.hpp"
#include "lib/app.hpp"
#include "yol/delivery/events.hpp"
#include "yol/delivery/service.hpp"
#include "yol/identity/backup.hpp"
#include "yol/base/encoding.hpp"
#include "yol/identity/identity.hpp"
#include "lib/wipe.hpp"

namespace yol::app {

namespace {

using Json = nlohmann::ordered_json;

// Wipes a secret held elsewhere (a snapshot's or a payload's copy) when the command ends.
struct WipeInPlace {
    std::string& text;
    ~WipeInPlace() { sodium_memzero(text.data(), text.size()); }
};

asio::awaitable<CommandResult> identity_backup_status(App& app, const Args&) {
    auto snap = snapshot(app.peers());
    if (!snap) co_return CommandResult::failure(std::move(snap).error());
    Json status = Json::object();
    status["has_identity"] = snap->own_identity.has_value();
    status["has_never_backed_up"] = !snap->last_backup_at.has_value();
    status["last_backup_at"] = snap->last_backup_at.value_or("");
    status["peer_count"] = snap->peers.size();
    co_return CommandResult::success(std::move(status));
}

// The envelope text of the current identity and peers, in the strong form.
yol::Result<std::string, std::string> make_backup(App& app, const std::string& passphrase) {
    auto snap = snapshot(app.peers());
    if (!snap) return unexpected(std::move(snap).error());
    if (!snap->own_identity) return unexpected(std::string("no identity yet — pair a device first"));
    WipeInPlace snapshot_secret{snap->own_identity->secret};

    auto kp = yol::identity::decode_identity(*snap->own_identity, *app.peers().keystore);
    if (!kp) return unexpected(kp.error().text());
    auto envelope = yol::identity::seal_backup(*snap->own_identity, kp->secret_key, snap->peers, passphrase,
                                               yol::now_iso());
    sodium_memzero(kp->secret_key.data(), kp->secret_key.size());
    if (!envelope) return unexpected(envelope.error().text());
    return std::move(*envelope);
}

// Hands out the text only. Nothing is recorded: no file exists yet, and the reminder must stay
// until save_identity_backup has written one.
asio::awaitable<CommandResult> export_identity_backup(App& app, const Args& args) {
    WipedText passphrase{args.required<std::string>("passphrase")};
    auto envelope = make_backup(app, passphrase.text);
    if (!envelope) co_return CommandResult::failure(std::move(envelope).error());
    co_return CommandResult::success(std::move(*envelope));
}

// Export, save dialog and file in one: the backup time is recorded only once the file is
// written, so a cancelled or failed save keeps the reminder.
asio::awaitable<CommandResult> save_identity_backup(App& app, const Args& args) {
    WipedText passphrase{args.required<std::string>("passphrase")};
    auto filename = args.optional<std::string>("filename");
    auto envelope = make_backup(app, passphrase.text);
    if (!envelope) co_return CommandResult::failure(std::move(envelope).error());

    SaveDialogRequest req;
    req.title = "Save identity backup";
    req.suggested_name = filename && !filename->empty() ? *filename
                                                        : "yol-identity-backup-" + yol::now_iso().substr(0, 10) + ".json";
    req.filter = FileFilter{"Identity backup", {"json"}};
    req.folder = default_save_folder();
    auto saved = co_await save_with_dialog(app, std::move(req), *envelope, true);
    if (!saved) co_return CommandResult::failure(std::move(saved).error());
    if (!*saved)
        co_return CommandResult::success(Json{{"saved", false}, {"path", nullptr}, {"last_backup_at", nullptr}});

    const std::string at = yol::now_iso();
    if (auto recorded = record_backup(app.peers(), at); !recorded)
        co_return CommandResult::failure(std::move(recorded).error());
    co_return CommandResult::success(Json{{"saved", true}, {"path", **saved}, {"last_backup_at", at}});
}

// The envelope's time, when it has the form an export writes ("2024-01-01T00:00:00.000000000Z").
std::optional<std::string> backup_written_at(const std::string& envelope) {
    auto parsed = yol::identity::BackupEnvelope::parse(envelope);
    if (!parsed) return std::nullopt;
    const std::string& at = parsed->created_at;
    const bool iso = at.size() >= 20 && at[4] == '-' && at[7] == '-' && at[10] == 'T' && at.back() == 'Z' &&
                     std::all_of(at.begin(), at.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
    if (!iso) return std::nullopt;
    return at;
}

asio::awaitable<CommandResult> import_identity_backup(App& app, const Args& args) {
    auto envelope = args.required<std::string>("envelopeJson");
    WipedText passphrase{args.required<std::string>("passphrase")};
    auto opened = yol::identity::open_backup(envelope, passphrase.text);
    if (!opened) co_return CommandResult::failure(opened.error().text());
    yol::identity::BackupPayload payload = std::move(opened).value();
    WipeInPlace payload_secret{payload.own_identity.secret};

    auto pub = yol::base64url_decode(payload.own_identity.public_key);
    if (!pub) co_return CommandResult::failure("decode own_identity.public: " + pub.error());
    // A backup that opens may still be damaged or crafted: nothing changes unless it all holds.
    if (auto sound = yol::identity::check_backup_payload(payload); !sound)
        co_return CommandResult::failure(std::move(sound).error());

    Json result = Json::object();
    result["own_public_hex"] = yol::hex_encode(*pub);
    result["name"] = payload.own_identity.name;
    result["device"] = payload.own_identity.device;
    result["peers_restored"] = payload.peers.size();
    result["backup_created_at"] = payload.own_identity.created_at;

    // The file just restored is a backup of this identity: the reminder counts it from the time
    // it was written (a later backup kept here stays).
    const auto backup_time = backup_written_at(envelope);

    // Identity and peers change in one stretch: nobody sees the new identity with the old peers.
    auto merged = app.peers().store.with([&](yol::stores::PeerStore& s) {
        s.own_identity = payload.own_identity;
        for (const auto& p : payload.peers) s.upsert_peer(p);
        if (backup_time && (!s.last_backup_at || *s.last_backup_at < *backup_time)) s.last_backup_at = *backup_time;
    });
    if (!merged) co_return CommandResult::failure(std::move(merged).error());
    if (auto saved = save_peer_store(app.peers()); !saved) co_return CommandResult::failure(std::move(saved).error());
    app.delivery().emit(delivery::kIdentityChangedEvent, Json{{"cause", "restored"}});
    co_return CommandResult::success(std::move(result));
}

}  // namespace

void register_backup_commands(CommandTable& table) {
    table.add("identity_backup_status", identity_backup_status);
    table.add("export_identity_backup", export_identity_backup);
    table.add("import_identity_backup", import_identity_backup);
    table.add("save_identity_backup", save_identity_backup);
}

}  // namespace yol::app
