// The GTK 3 + WebKitGTK 4.1 host: one window with a web view that shows the embedded
// page, carries the page bridge (shell/bridge.hpp), native dialogs (dialogs.cpp) and the clipboard. Lives on the GTK thread;
// the Shell methods may be called from any thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/shell.hpp"

namespace yol::app {
class App;
}

namespace yol::shell {

inline constexpr const char* kStartPageUri = "yol://app/index.html";

class GtkHost final : public app::Shell {
public:
    // `automation`: let WebKitWebDriver drive the window (tests only).
    explicit GtkHost(bool automation);
    ~GtkHost() override;
    GtkHost(const GtkHost&) = delete;
    GtkHost& operator=(const GtkHost&) = delete;

    // Facilities, registered in this order before the window exists.
    void register_dialogs();
    void register_clipboard();
    void register_commands();

    // Where the window keeps its size between runs (the data directory's preferences file).
    void set_preferences_path(std::filesystem::path path) { preferences_path_ = std::move(path); }
    // The registered application: notifications and the "show-tab" action go through it.
    void set_application(GApplication* app);
    void create_main_window();
    // Raises the window (a second start, a clicked notification).
    void present();
    // nullptr when no window has that label.
    GtkWindow* window(std::string_view label) const;

    // Setup has finished: commands are served from now on and the start page loads.
    void serve(app::App& app);

    // app::Shell
    void show_save_dialog(app::SaveDialogRequest request, app::DialogCallback done) override;
    void show_open_dialog(app::OpenDialogRequest request, app::DialogCallback done) override;
    void write_clipboard(std::string text, app::ClipboardCallback done) override;
    void emit_event(std::string name, nlohmann::ordered_json payload) override;
    void notify(app::Notice notice) override;

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static gboolean on_dialog_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self);

    bool page_is_ours() const;

    // Closing (window_close.cpp): title-bar close, Ctrl+Q and Ctrl+W ask the page first.
    void install_close_handling();
    void request_close();
    void settle_close(const std::string& question);
    void close_now();
    void remember_size();

    bool automation_;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkClipboard* clipboard_ = nullptr;
    GApplication* app_ = nullptr;  // null when the session bus was not reachable
    std::optional<std::filesystem::path> preferences_path_;
    bool closing_ = false;  // a close is being asked about
    Bridge bridge_;  // requests that arrive before setup finished wait in it
};

}  // namespace yol::shell
