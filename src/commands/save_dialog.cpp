#include "commands/save_dialog.hpp"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <span>
#include <unistd.h>

#include "lib/one_shot.hpp"
#include "lib/preferences.hpp"
#include "yol/base/encoding.hpp"

namespace fs = std::filesystem;

namespace yol::app {

namespace {

fs::path prefs_file(App& app) { return preferences_path(app.peers().path.parent_path()); }

// A name no other writer uses, hidden beside the target so the rename stays on one file system.
fs::path temp_beside(const fs::path& target) {
    unsigned char nonce[6];
    randombytes_buf(nonce, sizeof nonce);
    return target.parent_path() / ("." + target.filename().string() + "." + yol::hex_encode(std::span<const std::uint8_t>(nonce, sizeof nonce)) + ".tmp");
}

std::optional<std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return yol::os_error_text(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> default_save_folder() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) home = std::getenv("USERPROFILE");
    if (!home || !*home) return std::nullopt;
    fs::path downloads = fs::path(home) / "Downloads";
    std::error_code ec;
    if (fs::is_directory(downloads, ec)) return downloads.string();
    return std::string(home);
}

std::optional<std::string> replace_file(const fs::path& target, std::string_view bytes, bool private_file) {
    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tmp = temp_beside(target);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_file ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return yol::os_error_text(errno);
    auto fail = [&](int err, bool open) {
        if (open) ::close(fd);
        ::unlink(tmp.c_str());
        return std::optional<std::string>(yol::os_error_text(err));
    };
    if (auto err = write_all(fd, bytes)) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return err;
    }
    if (::fsync(fd) != 0) return fail(errno, true);
    if (::close(fd) != 0) return fail(errno, false);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno, false);
    // Make the rename itself durable; the file is complete either way.
    fs::path dir = target.parent_path();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
}

std::optional<std::string> dialog_folder(App& app, DialogFolder which, std::optional<std::string> fallback) {
    const Preferences p = load_preferences(prefs_file(app));
    const auto& kept = which == DialogFolder::Save ? p.save_folder : p.open_folder;
    std::error_code ec;
    if (kept && fs::is_directory(*kept, ec)) return kept;
    return fallback;
}

void remember_folder(App& app, DialogFolder which, const std::string& chosen_file) {
    const std::string folder = fs::path(chosen_file).parent_path().string();
    const char* key = which == DialogFolder::Save ? "save_folder" : "open_folder";
    // Best effort: a folder that cannot be remembered costs one click next time, not the save.
    (void)update_preferences(prefs_file(app), [&](Preferences& p) { (void)set_preference(p, key, folder); });
}

asio::awaitable<Result<std::optional<std::string>, std::string>> save_with_dialog(App& app, SaveDialogRequest request,
                                                                                std::string_view text,
                                                                                bool private_synced) {
    request.folder = dialog_folder(app, DialogFolder::Save, std::move(request.folder));
    Shell& shell = app.shell();
    // Named, not a temporary inside the co_await: g++ 12 mishandles such temporaries.
    std::function<void(DialogCallback)> show = [&shell, request](DialogCallback done) {
        shell.show_save_dialog(request, std::move(done));
    };
    auto answer = co_await await_callback<DialogAnswer>(std::move(show));
    if (!answer) co_return unexpected(std::string("save dialog channel closed: the dialog ended without an answer"));
    switch (answer->kind) {
        case DialogAnswer::Kind::Cancelled: co_return std::optional<std::string>{};
        case DialogAnswer::Kind::Invalid: co_return unexpected("invalid path: " + answer->path);
        case DialogAnswer::Kind::Chosen: break;
    }
    if (auto err = replace_file(answer->path, text, private_synced)) co_return unexpected("write failed: " + *err);
    remember_folder(app, DialogFolder::Save, answer->path);
    co_return std::optional<std::string>{answer->path};
}

}  // namespace yol::app
