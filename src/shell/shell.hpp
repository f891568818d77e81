// The only window-toolkit-facing surface the command layer sees. A toolkit backend
// (src/shell/gtk) implements it; tests and yol-cli use in-memory stand-ins.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace yol::app {

struct FileFilter {
    std::string name;                     // e.g. "Vault"
    std::vector<std::string> extensions;  // without dot, e.g. {"json"}
};

struct SaveDialogRequest {
    std::string title;
    std::string suggested_name;
    FileFilter filter;
    std::optional<std::string> folder;  // starting folder, if any
};

struct OpenDialogRequest {
    std::string title;
    FileFilter filter;
    std::optional<std::string> folder;  // starting folder, if any
};

// A desktop notification: who sent something, never what. `tab` is the page tab a click shows.
struct Notice {
    std::string id;  // a newer notice with the same id replaces the older one
    std::string title;
    std::string tab;
};

struct DialogAnswer {
    enum class Kind { Cancelled, Chosen, Invalid };
    Kind kind = Kind::Cancelled;
    // Chosen: a local file-system path. Invalid: why the choice is not a local path.
    std::string path;
};

// Called at most once, from any thread. A callback destroyed without being called
// means the dialog channel closed without an answer.
using DialogCallback = std::function<void(DialogAnswer)>;
// nullopt on success, otherwise the failure text.
using ClipboardCallback = std::function<void(std::optional<std::string>)>;

// Every method may be called from any thread; implementations hop to their UI
// thread themselves and never block the caller waiting for the user.
class Shell {
public:
    virtual ~Shell() = default;
    virtual void show_save_dialog(SaveDialogRequest request, DialogCallback done) = 0;
    virtual void show_open_dialog(OpenDialogRequest request, DialogCallback done) = 0;
    virtual void write_clipboard(std::string text, ClipboardCallback done) = 0;
    virtual void emit_event(std::string name, nlohmann::ordered_json payload) = 0;
    // Shown only while the window is not in front; shells without notifications drop it.
    virtual void notify(Notice) {}
};

}  // namespace yol::app
