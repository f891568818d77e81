// Native dialogs: the file choosers behind the Shell's save and open requests, and the
// message boxes that replace the page's alert() and confirm().
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "gtk_host.hpp"
#include "lib/app_config.hpp"
#include "shell/page_scripts.hpp"
#include "ui_support.hpp"

namespace yol::shell {
namespace {

using Json = nlohmann::ordered_json;

// State of one shown file chooser. It belongs to the response handler's closure, which deletes it,
// and answered lets only the first response through to done.
struct DialogJob {
    app::DialogCallback done;
    bool answered = false;
};

// Turns the chooser's response into one DialogAnswer. Accept gives Chosen with a local path or
// Invalid with a reason; a response other than accept, such as Cancel or Escape, passes on a
// default-built answer.
void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* job = static_cast<DialogJob*>(data);
    if (job->answered) return;
    job->answered = true;
    app::DialogAnswer answer;
    if (response == GTK_RESPONSE_ACCEPT) {
        GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
        char* path = file ? g_file_get_path(file) : nullptr;
        if (path) {
            answer = {app::DialogAnswer::Kind::Chosen, path};
        } else {
            // A GFile can name a place that has no local path, such as a network share, and
            // g_file_get_path then gives null. The URI goes into the error text so the user can
            // see what was picked.
            char* uri = file ? g_file_get_uri(file) : nullptr;
            answer = {app::DialogAnswer::Kind::Invalid,
                      std::string("not a local file: ") + (uri ? uri : "no file chosen")};
            g_free(uri);
        }
        g_free(path);
        if (file) g_object_unref(file);
    }
    // The callback is moved out before the dialog is released, because the end of the dialog also
    // ends the job. It runs last, when nothing here needs the dialog or the job again.
    auto done = std::move(job->done);
    g_object_unref(dialog);  // the emission keeps it alive until this handler returns
    done(std::move(answer));
}

// Takes over the caller's reference to the dialog, which the response handler gives up. Extensions
// come without a dot: "png" becomes the pattern "*.png". The call returns at once, and the answer
// arrives later through done.
void run_file_dialog(GtkFileChooserNative* dialog, const app::FileFilter& filter, app::DialogCallback done) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), f);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The job is freed with the closure, not in the handler, so it stays valid for a repeated
    // response and is also freed if no response comes.
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_file_dialog_response), new DialogJob{std::move(done)},
                          [](gpointer p, GClosure*) { delete static_cast<DialogJob*>(p); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// confirm() waits on this; a box closed without an answer counts as Cancel.
struct ConfirmJob {
    ReplySlot slot;
    bool answered = false;
    // The first call wins. After a button press has settled the slot, the settle(false) from the
    // closure's cleanup does nothing.
    void settle(bool ok) {
        if (answered) return;
        answered = true;
        slot.settle(jsc_value_new_boolean(slot.context, ok));
    }
};

// The text comes from the page, so it goes through "%s": a message like "100%d" is shown as
// written and not read as a format. The box is destroyed with its parent, so closing the main
// window ends an open question too.
GtkWidget* message_box(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, const std::string& text) {
    GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            type, buttons, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), std::string(app::kProductName).c_str());
    return box;
}

// Parses without exceptions: broken JSON gives a discarded value, which ends as nullopt just like
// a missing text or valid JSON that is not an object, such as an array.
std::optional<Json> parse_message(JSCValue* value) {
    auto text = message_text(value);
    if (!text) return std::nullopt;
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

}  // namespace

// Call it before the page loads, since the script has to run at document start to replace alert()
// and confirm() ahead of the page's own code. The signal is connected before the handler is
// registered, so no message can arrive without a receiver.
void GtkHost::register_dialogs() {
    WebKitUserScript* script =
        webkit_user_script_new(kDialogScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kDialogHandlerName).c_str(),
                     G_CALLBACK(&GtkHost::on_dialog_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kDialogHandlerName, nullptr);
}

// Returning TRUE tells WebKit that the reply is taken care of, now or later. A refused message
// gets false and an alert gets undefined at once; a confirm keeps its slot in a ConfirmJob until
// the box is answered or destroyed.
gboolean GtkHost::on_dialog_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    ReplySlot slot = ReplySlot::keep(reply, value);
    auto message = parse_message(value);
    // On a mutable object, operator[] adds a missing key as null, so {"kind":"alert"} without a
    // text fails is_string() here instead of throwing.
    const bool valid = message && (*message)["kind"].is_string() && (*message)["text"].is_string();
    const std::string kind = valid ? (*message)["kind"].get<std::string>() : std::string();
    // An invalid message has an empty kind and leaves here too, so the text read further down is
    // known to be a string.
    if (!self->page_is_ours() || (kind != "alert" && kind != "confirm")) {
        slot.settle(jsc_value_new_boolean(slot.context, FALSE));
        return TRUE;
    }
    GtkWindow* parent = self->window_ ? GTK_WINDOW(self->window_) : nullptr;
    const std::string text = (*message)["text"].get<std::string>();
    if (kind == "alert") {
        GtkWidget* box = message_box(parent, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, text);
        g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(box);
        slot.settle(jsc_value_new_undefined(slot.context));  // alert does not wait for the box
        return TRUE;
    }
    GtkWidget* box = message_box(parent, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, text);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);  // Enter means OK, as in a browser
    // OK settles true, while Cancel, Escape and the window's close button settle false. The answer
    // is settled before the box is destroyed, because destruction leads to the cleanup below,
    // which would settle false. That cleanup also covers a box destroyed without a response, so
    // the page's confirm() does not wait forever.
    g_signal_connect_data(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer job) {
                              static_cast<ConfirmJob*>(job)->settle(response == GTK_RESPONSE_OK);
                              gtk_widget_destroy(GTK_WIDGET(d));
                          }),
                          new ConfirmJob{slot},
                          [](gpointer job, GClosure*) {
                              auto* j = static_cast<ConfirmJob*>(job);
                              j->settle(false);
                              delete j;
                          },
                          GConnectFlags(0));
    gtk_widget_show(box);
    return TRUE;
}

// May be called off the UI thread: the widgets are created inside the task, and window_ is read
// there as well, so a window closed in the meantime just leaves the chooser without a parent. The
// lambda is mutable so that done can be moved on.
void GtkHost::show_save_dialog(app::SaveDialogRequest request, app::DialogCallback done) {
    run_on_ui([this, request = std::move(request), done = std::move(done)]() mutable {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            request.title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save",
            "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        // The chooser itself asks before an existing file is replaced, so a Chosen answer for such
        // a file already has the user's consent.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (request.folder) gtk_file_chooser_set_current_folder(chooser, request.folder->c_str());
        gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
        run_file_dialog(dialog, request.filter, std::move(done));
    });
}

// Works like the save dialog but picks one existing file. Multiple selection stays off because the
// response handler reads a single file and a DialogAnswer is built from one path.
void GtkHost::show_open_dialog(app::OpenDialogRequest request, app::DialogCallback done) {
    run_on_ui([this, request = std::move(request), done = std::move(done)]() mutable {
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(request.title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
                                        GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
        if (request.folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), request.folder->c_str());
        run_file_dialog(dialog, request.filter, std::move(done));
    });
}

}  // namespace yol::shell
