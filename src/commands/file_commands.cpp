// The page cannot touch files or the clipboard from inside the web view; these three
// commands do it through the Shell's dialogs and clipboard.
#include <cstdlib>
#include <filesystem>

#include "commands/registry.hpp"
#include "commands/save_dialog.hpp"
#include "lib/app.hpp"
#include "lib/one_shot.hpp"
#include "yol/base/atomic_file.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/utf8_path.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
namespace sj = yol::strict_json;

namespace yol::app {

// Both fields are mandatory in either encoding, and the array form relies on position, so filename
// must stay first and text second.
struct SavePayload {
    std::string filename;
    std::string text;
};

// An object {filename, text} or the two-element array [filename, text].
template <>
struct ArgDecoder<SavePayload> {
    static SavePayload decode(const Json& v) {
        // The length is checked before the elements are indexed, so v[0] and v[1] exist; an array
        // of three stops with "invalid length 3, expected ...".
        if (v.is_array()) {
            if (v.size() != 2)
                throw sj::DecodeError("invalid length " + std::to_string(v.size()) +
                                      ", expected struct SavePayload with 2 elements");
            return {sj::read_string(v[0]), sj::read_string(v[1])};
        }
        sj::Record r(v, "struct SavePayload", {"filename", "text"});
        return {sj::read_string(r.required("filename")), sj::read_string(r.required("text"))};
    }
};

namespace {

constexpr const char* kChannelClosed = "the dialog ended without an answer";

// Ignores case: "Sheet.TXT" is cut to ".TXT", lowered to ".txt" and matches. Names of three
// characters or fewer return early, because size() - 4 is unsigned and would wrap around to a huge
// offset.
bool ends_with_txt(const std::string& name) {
    if (name.size() <= 3) return false;
    std::string tail = name.substr(name.size() - 4);
    // The cast to unsigned char keeps bytes of non-ASCII names out of the negative range, where
    // tolower is undefined.
    for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".txt";
}

asio::awaitable<CommandResult> save_vault_file(App& app, const Args& args) {
    auto payload = args.required<SavePayload>("payload");

    SaveDialogRequest req;
    req.title = "Save vault file";
    req.suggested_name = payload.filename;
    // The name picks the filter: "sheet.txt" offers txt files, while "vault.json" or a name with
    // no extension falls to the json filter.
    req.filter = ends_with_txt(payload.filename) ? FileFilter{"Recovery sheet", {"txt"}} : FileFilter{"Vault", {"json"}};
    req.folder = default_save_folder();

    // The answer has two layers. An empty outer result is an error; a present result holding an
    // empty optional means nothing was saved, which is still a success with saved false and a null
    // path. Test them in this order, since the inner one cannot be read without the outer.
    auto saved = co_await save_with_dialog(app, std::move(req), payload.text, false);
    if (!saved) co_return CommandResult::failure(std::move(saved).error());
    if (!*saved) co_return CommandResult::success(Json{{"saved", false}, {"path", nullptr}});
    co_return CommandResult::success(Json{{"saved", true}, {"path", **saved}});
}

asio::awaitable<CommandResult> pick_vault_file(App& app, const Args&) {
    OpenDialogRequest req{"Open a vault", FileFilter{"Vault", {"json", "vault", "txt"}},
                          dialog_folder(app, DialogFolder::Open, std::nullopt)};
    Shell& shell = app.shell();
    // The closure keeps its own copy of the request but only a reference to the shell, so the
    // shell has to stay alive while the dialog is open.
    std::function<void(DialogCallback)> show = [&shell, req](DialogCallback done) { shell.show_open_dialog(req, std::move(done)); };
    auto answer = co_await await_callback<DialogAnswer>(std::move(show));
    if (!answer) co_return CommandResult::failure(std::string("open dialog channel closed: ") + kChannelClosed);

    const Json nothing = Json{{"loaded", false}, {"text", nullptr}, {"filename", nullptr}};
    // Cancelling is a success with loaded false, so the page can tell it from an error. Only
    // Chosen leaves the switch and goes on to read the file.
    switch (answer->kind) {
        case DialogAnswer::Kind::Cancelled: co_return CommandResult::success(nothing);
        // Not a local file: nothing could be read from it.
        case DialogAnswer::Kind::Invalid: co_return CommandResult::failure("read failed: " + answer->path);
        case DialogAnswer::Kind::Chosen: break;
    }
    auto bytes = yol::read_file_bytes(yol::path_from_utf8(answer->path));
    if (!bytes) co_return CommandResult::failure("read failed: " + yol::os_error_text(bytes.error()));
    // Remembered once the read has worked but before the text is checked, so a file refused for
    // its encoding still sets the folder for the next dialog.
    remember_folder(app, DialogFolder::Open, answer->path);
    // The bytes become a JSON string below, which has to be valid UTF-8, so other files are
    // refused here.
    if (auto bad = yol::utf8_error(*bytes); !bad.empty())
        co_return CommandResult::failure("file is not valid UTF-8: " + bad);

    // Stays null when the path has no last component or that component is not UTF-8; the load
    // itself still succeeds. "/home/a/v.json" gives "v.json".
    Json filename = nullptr;
    std::string last = yol::utf8_of_path(yol::path_from_utf8(answer->path).filename());
    if (!last.empty() && yol::utf8_error(last).empty()) filename = last;
    co_return CommandResult::success(Json{{"loaded", true}, {"text", std::move(*bytes)}, {"filename", filename}});
}

asio::awaitable<CommandResult> copy_to_clipboard(App& app, const Args& args) {
    auto text = args.required<std::string>("text");
    Shell& shell = app.shell();
    std::function<void(ClipboardCallback)> write = [&shell, text](ClipboardCallback done) {
        shell.write_clipboard(text, std::move(done));
    };
    auto outcome = co_await await_callback<std::optional<std::string>>(std::move(write));
    // Mind the inverted sense of the inner optional: a value is the error text and an empty one
    // means the write worked. An empty outer result means no answer came at all.
    if (!outcome) co_return CommandResult::failure("clipboard write failed: the clipboard gave no answer");
    if (*outcome) co_return CommandResult::failure("clipboard write failed: " + **outcome);
    co_return CommandResult::success(nullptr);
}

}  // namespace

void register_file_commands(CommandTable& table) {
    table.add("save_vault_file", save_vault_file);
    table.add("pick_vault_file", pick_vault_file);
    table.add("copy_to_clipboard", copy_to_clipboard);
}

}  // namespace yol::app
