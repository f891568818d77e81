/*
 * Shows the page in one GTK window with a WebKitGTK view, serves its files from the embedded
 * assets under a private scheme, and connects its messages to the App. The constructor prepares
 * the web context and content manager, the register functions add scripts and handlers,
 * create_main_window joins them in the view, and serve loads the page last. A page request goes
 * through the bridge to App::invoke, and its answer returns to the UI thread to settle the reply.
 * page_is_ours decides whether requests, scripts and permissions go through. Destroying the window
 * clears window_ and view_, so code that runs later tests them first.
 */
#include "gtk_host.hpp"

#include <libsoup/soup.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

#include "assets.hpp"
#include "lib/app.hpp"
#include "lib/app_config.hpp"
#include "lib/preferences.hpp"
#include "lib/wipe.hpp"
#include "prompt_dialog.hpp"
#include "shell/page_scripts.hpp"
#include "ui_support.hpp"
#include "web_settings.hpp"

namespace yol::shell {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kScheme = "yol";
constexpr const char* kOrigin = "yol://app/";

// The page's font lists without the system names this web view does not know (system-ui,
// ui-monospace): the faces it showed already, minus a failed font lookup per text style of the
// first paint (about a third of the page's time to Ready).
constexpr const char* kPageFontSheet =
    R"CSS(:root{--yol-font-sans:Arial,sans-serif;--yol-font-mono:"Liberation Mono",monospace;})CSS";

}  // namespace

GtkHost::GtkHost(bool automation)
    : automation_(automation), bridge_([this](std::string script) {
          // Events can come from any thread, so the script hops to the UI thread first. The view
          // and its address are tested only there, because the window may have closed or the page
          // changed while the task waited; the script is then dropped.
          run_on_ui([this, script = std::move(script)] {
              if (!view_ || !page_is_ours()) return;
              webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                                  nullptr, nullptr, nullptr);
          });
      }) {
    // Ephemeral: the web view keeps no cookies, caches or storage on disk.
    context_ = webkit_web_context_new_ephemeral();
    apply_context_features(context_);
    webkit_web_context_register_uri_scheme(context_, kScheme, &GtkHost::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Secure so the page gets a secure context (navigator.clipboard), CORS so it may fetch its own assets.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    // Both registrations belong to the context, so they are done before a view uses it to load the
    // page.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (automation_) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkHost::on_automation_started), this);
    }
    // Created ahead of the view, so scripts and message handlers can be registered before there is
    // a page.
    content_ = webkit_user_content_manager_new();
}

// The window goes first: its destroy handler still uses this object to clear window_ and view_. If
// the user has closed it already, window_ is null and only the two references are left to drop.
GtkHost::~GtkHost() {
    if (window_) gtk_widget_destroy(window_);
    if (content_) g_object_unref(content_);
    if (context_) g_object_unref(context_);
}

void GtkHost::register_clipboard() {
    // May be null on a display without selections; writes then fail with a clear text.
    clipboard_ = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

// Has to run before serve() loads the page, because the bridge script is injected at document
// start and must exist before the page's own scripts call it. It goes to the top frame only, so an
// embedded frame gets no bridge.
void GtkHost::register_commands() {
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    WebKitUserStyleSheet* fonts = webkit_user_style_sheet_new(kPageFontSheet, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    // User-level rules give way to the page's own, so these font variables act as defaults.
    webkit_user_content_manager_add_style_sheet(content_, fonts);
    webkit_user_style_sheet_unref(fonts);
    // The signal detail after "::" must be the name registered below, or messages to that handler
    // would not reach on_invoke_message. Connecting first leaves no gap in which one could be
    // missed.
    g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kInvokeHandlerName).c_str(),
                     G_CALLBACK(&GtkHost::on_invoke_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kInvokeHandlerName, nullptr);
}

// Needs the context and content manager from the constructor. It shows the view but not the window
// around it, which appears once it is presented.
void GtkHost::create_main_window() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    // The label is a heap copy that GLib frees together with the window; window() compares against
    // it.
    g_object_set_data_full(G_OBJECT(window_), "yol-label", g_strdup(std::string(app::kWindowLabel).c_str()), g_free);
    gtk_window_set_title(win, std::string(app::kWindowTitle).c_str());
    // Without a preferences path the size comes from default-built Preferences.
    const auto [width, height] =
        app::start_window_size(preferences_path_ ? app::load_preferences(*preferences_path_) : app::Preferences{});
    gtk_window_set_default_size(win, width, height);
    GdkGeometry hints{};
    hints.min_width = app::kWindowMinWidth;
    hints.min_height = app::kWindowMinHeight;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(win, TRUE);
    gtk_window_set_decorated(win, TRUE);

    WebKitSettings* settings = webkit_settings_new();
    const char* devtools = std::getenv("YOL_DEVTOOLS");
    // Unset, empty and "0" leave the developer tools off; any other value turns them on, even
    // "false".
    const bool debug = devtools && *devtools && std::string_view(devtools) != "0";
    webkit_settings_set_enable_developer_extras(settings, debug);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, debug);
    apply_page_features(settings);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    // The context, content manager and automation flag can be set only while the view is being
    // constructed, so they are passed here and not through setters. The view holds its own
    // reference to the settings, and ours is dropped right after.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_, "settings", settings, "is-controlled-by-automation",
                                         automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkHost::on_decide_policy), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&GtkHost::on_permission_request), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(&on_script_prompt), nullptr);
    // The page (or a driver) closing itself has passed its own leave check already.
    g_signal_connect_swapped(view_, "close", G_CALLBACK(+[](gpointer self) { static_cast<GtkHost*>(self)->close_now(); }),
                             this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // The view is a child of the window and dies with it, so both pointers are cleared together.
    // Tasks still queued for the UI thread then find null instead of a freed widget. This also
    // ends the main loop.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* host = static_cast<GtkHost*>(self);
                         host->window_ = nullptr;
                         host->view_ = nullptr;
                         gtk_main_quit();
                     }),
                     this);
    install_close_handling();
    gtk_widget_show(GTK_WIDGET(view_));
}

// Gives null for an unknown label and also once the window has been destroyed.
GtkWindow* GtkHost::window(std::string_view label) const {
    if (!window_) return nullptr;
    const char* own = static_cast<const char*>(g_object_get_data(G_OBJECT(window_), "yol-label"));
    return own && label == own ? GTK_WINDOW(window_) : nullptr;
}

// The lambda keeps a reference to app, so app must outlive every use of the bridge. The dispatch
// is in place before the page loads, so the page's first request can already run.
void GtkHost::serve(app::App& app) {
    bridge_.serve([&app](std::string name, Json args, std::function<void(app::CommandResult)> done) {
        app.invoke(std::move(name), std::move(args), std::move(done));
    });
    if (view_) webkit_web_view_load_uri(view_, kStartPageUri);
}

// Judges by the view's current address. It is false before the first load, after the window has
// closed, and on about:blank, which navigation allows but which gets no access to commands.
bool GtkHost::page_is_ours() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && g_str_has_prefix(uri, kOrigin);
}

// Answers each request for the scheme from memory. An address with another host, or a path that
// load_asset does not return, gets a plain 404 with the same security headers.
void GtkHost::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedAsset> asset;
    if (uri && path && g_str_has_prefix(uri, kOrigin)) asset = load_asset(path);
    const bool found = asset.has_value();
    // The body lives on the heap because WebKit may read it after this function returns. The
    // GBytes takes ownership without copying and deletes the string when its last reference goes.
    auto* body = new std::string(found ? std::move(asset->body) : std::string("Not Found"));
    const std::string mime = found ? asset->mime : std::string("text/plain");

    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", (mime + "; charset=utf-8").c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(app::kContentSecurityPolicy).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request keeps what it needs to finish sending, so the local references can go now.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Returns before the command has finished; the slot, copied into the reply function, keeps the
// page's promise open until the answer comes.
gboolean GtkHost::on_invoke_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    ReplySlot slot = ReplySlot::keep(reply, value);
    auto text = message_text(value);
    // The bridge receives a view into text, not a copy, so text must stay unchanged until handle()
    // returns. The wipe therefore comes after it.
    self->bridge_.handle(text ? std::optional<std::string_view>(*text) : std::nullopt, self->page_is_ours(),
                         [slot](std::string answer) {
                             // The answer may come from a worker thread, but the script context
                             // behind the slot belongs to the UI thread.
                             run_on_ui([slot, answer = std::move(answer)]() mutable {
                                 slot.settle_text(answer);
                                 app::wipe_string(answer);  // may carry a derived key
                             });
                         });
    if (text) app::wipe_string(*text);  // parsed already; may carry a passphrase
    return TRUE;
}

// FALSE leaves the decision to WebKit's default, and TRUE says it was made here. Responses take
// the default, and requests for a new window are refused. What remains is a navigation, which
// makes the cast below valid.
gboolean GtkHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // The bridge is injected into the top frame, so it may only ever show our own pages.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // about:blank has to match exactly, while our own pages match by prefix.
    if (uri && (g_str_has_prefix(uri, kOrigin) || g_str_equal(uri, "about:blank"))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Grants our page the camera and the device list, and denies everything else. A request for camera
// and microphone together is denied as a whole, since one request has one answer.
gboolean GtkHost::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    bool allow = false;
    if (self->page_is_ours()) {
        if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
            auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
            allow = webkit_user_media_permission_is_for_video_device(media) &&
                    !webkit_user_media_permission_is_for_audio_device(media);
        } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
            allow = true;
        }
    }
    if (allow) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

// Runs when a driver opens a session, and gives it the application's name and version. The host
// pointer is handed on so the session can ask for the view.
void GtkHost::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(app::kProductName).c_str());
    webkit_application_info_set_version(info, 0, 29, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkHost::on_automation_create_web_view), self);
}

// Hands the driver the existing view instead of making a new one; WebKit accepts it because it was
// constructed with the automation flag set.
WebKitWebView* GtkHost::on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<GtkHost*>(data)->view_;
}

// done runs on the UI thread, once per call: with an error text when there is no clipboard, or
// with nullopt after the text was handed over.
void GtkHost::write_clipboard(std::string text, app::ClipboardCallback done) {
    run_on_ui([this, text = std::move(text), done = std::move(done)] {
        if (!clipboard_) {
            done(std::string("no clipboard is available on this display"));
            return;
        }
        // GTK copies the text, so the captured string may go away with the task.
        gtk_clipboard_set_text(clipboard_, text.data(), gint(text.size()));
        // Hand the text to a clipboard manager, if any, so it outlives the process.
        gtk_clipboard_store(clipboard_);
        done(std::nullopt);
    });
}

// The bridge builds the script and sends it through the function given in the constructor, so an
// event for a closed window or a foreign page is dropped without an error.
void GtkHost::emit_event(std::string name, nlohmann::ordered_json payload) { bridge_.emit(name, payload); }

}  // namespace yol::shell
