#include "commands/save_dialog.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "lib/one_shot.hpp"
#include "yol/base/atomic_file.hpp"

namespace fs = std::filesystem;

namespace yol::app {

std::optional<std::string> default_save_folder() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) home = std::getenv("USERPROFILE");
    if (!home || !*home) return std::nullopt;
    fs::path downloads = fs::path(home) / "Downloads";
    std::error_code ec;
    if (fs::is_directory(downloads, ec)) return downloads.string();
    return std::string(home);
}

asio::awaitable<Result<std::optional<std::string>, std::string>> save_with_dialog(App& app, SaveDialogRequest request,
                                                                                std::string_view text,
                                                                                bool private_synced) {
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
    if (auto err = yol::write_whole_file(answer->path, text, private_synced)) co_return unexpected("write failed: " + *err);
    co_return std::optional<std::string>{answer->path};
}

}  // namespace yol::app
