// Closing the window never loses work silently: the page is asked what would be lost
// (window.YolPage.leaveQuestion()), and when it names something a native question decides.
// A page that does not answer in time does not hold the window open.
#include <functional>
#include <string>

#include "gtk_host.hpp"
#include "lib/app_config.hpp"
#include "lib/preferences.hpp"

namespace yol::shell {
namespace {

constexpr guint kPageAnswerMs = 1000;

// Every path yields a string, and an empty one means nothing would be lost: no YolPage, no such
// function, a falsy answer or an exception. leaveQuestion() has to answer synchronously, because a
// Promise would become the text "[object Promise]" and be shown as the question.
constexpr const char* kLeaveQuestionScript =
    "(() => { try { const p = window.YolPage;"
    " return p && typeof p.leaveQuestion === 'function' ? String(p.leaveQuestion() || '') : ''; }"
    " catch (e) { return ''; } })()";

// Shared by the page's answer and the time limit: whichever comes first decides.
struct LeaveAsk {
    std::function<void(const std::string&)> decide;
    // One reference for the timer and one for the script callback. Each releases exactly once, so
    // the loser still finds the object alive. If the page answers after 40 ms, that decides and
    // leaves refs at 1; the timer at 1000 ms then settles nothing and frees it. Both run on the
    // GTK main loop, so no lock is needed.
    int refs = 2;
    bool settled = false;
    void settle(const std::string& question) {
        if (settled) return;
        settled = true;
        decide(question);
    }
    void release() {
        if (--refs == 0) delete this;
    }
};

}  // namespace

void GtkHost::install_close_handling() {
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<GtkHost*>(self)->request_close();
                         return TRUE;  // the close happens, if at all, once the page answered
                     }),
                     this);
    GtkAccelGroup* accels = gtk_accel_group_new();
    for (guint key : {GDK_KEY_q, GDK_KEY_w}) {
        GClosure* closure = g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType,
                                                          gpointer self) -> gboolean {
                                               static_cast<GtkHost*>(self)->request_close();
                                               return TRUE;
                                           }),
                                           this, nullptr);
        gtk_accel_group_connect(accels, key, GDK_CONTROL_MASK, GtkAccelFlags(0), closure);
    }
    gtk_window_add_accel_group(GTK_WINDOW(window_), accels);
    // The window holds its own reference to the group.
    g_object_unref(accels);
}

// Starts the question and returns at once; the outcome arrives later in settle_close(). While
// closing_ is set, further close attempts are ignored, so pressing Ctrl+Q twice cannot stack two
// questions.
void GtkHost::request_close() {
    if (!window_ || closing_) return;
    // With no view, or a page that is not the application's own, there is nobody to ask.
    if (!view_ || !page_is_ours()) return close_now();
    closing_ = true;
    auto* ask = new LeaveAsk{[this](const std::string& question) { settle_close(question); }};
    g_timeout_add(kPageAnswerMs, +[](gpointer p) -> gboolean {
        auto* a = static_cast<LeaveAsk*>(p);
        a->settle("");
        a->release();
        return G_SOURCE_REMOVE;
    }, ask);
    webkit_web_view_evaluate_javascript(
        view_, kLeaveQuestionScript, -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer p) {
            auto* a = static_cast<LeaveAsk*>(p);
            std::string question;
            // A failed evaluation gives null and leaves the question empty, which closes the
            // window just as a timeout does.
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
                if (jsc_value_is_string(value)) {
                    char* text = jsc_value_to_string(value);
                    question = text ? text : "";
                    g_free(text);
                }
                g_object_unref(value);
            }
            a->settle(question);
            a->release();
        },
        ask);
}

// An empty question closes at once. Otherwise closing_ stays set while the box is open, and its
// response handler clears it.
void GtkHost::settle_close(const std::string& question) {
    if (!window_) return;
    if (question.empty()) return close_now();
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window_),
                                            GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "Close YOL?");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", question.c_str());
    gtk_window_set_title(GTK_WINDOW(box), std::string(app::kProductName).c_str());
    gtk_dialog_add_button(GTK_DIALOG(box), "_Keep open", GTK_RESPONSE_CANCEL);
    GtkWidget* close = gtk_dialog_add_button(GTK_DIALOG(box), "_Close anyway", GTK_RESPONSE_ACCEPT);
    gtk_style_context_add_class(gtk_widget_get_style_context(close), "destructive-action");
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);  // Enter keeps the work
    // Only the "Close anyway" button closes; Escape or closing the box itself arrives as another
    // response and keeps the window.
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer self) {
                         auto* host = static_cast<GtkHost*>(self);
                         gtk_widget_destroy(GTK_WIDGET(d));
                         host->closing_ = false;
                         if (response == GTK_RESPONSE_ACCEPT) host->close_now();
                     }),
                     this);
    gtk_widget_show(box);
}

void GtkHost::close_now() {
    closing_ = false;
    if (!window_) return;
    // Must come before the destroy, as the size is read from the live window.
    remember_size();
    gtk_widget_destroy(window_);
}

// Does nothing without a preferences path. Tiled windows are skipped like maximised ones, so the
// size saved earlier stays.
void GtkHost::remember_size() {
    if (!window_ || !preferences_path_) return;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    // A maximised or full-screen size is the screen's, not the one the user chose.
    if (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED)) return;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    (void)app::update_preferences(*preferences_path_, [&](app::Preferences& p) {
        // The && stops at the first refusal, so width may already be set when height is refused.
        // Clearing both keeps half a size from being stored.
        if (app::set_preference(p, "window_width", width) && app::set_preference(p, "window_height", height)) return;
        p.window_width.reset();
        p.window_height.reset();
    });
}

}  // namespace yol::shell
