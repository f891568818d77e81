// What the GTK files share: running work on the GTK thread, and answering a script message.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sodium.h>

#include <cstring>

#include <functional>
#include <optional>
#include <string>

namespace yol::shell {

// Runs `fn` later on the GTK main loop; safe from any thread, never runs inline.
inline void run_on_ui(std::function<void()> fn) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// A kept script-message reply. Only touched on the UI thread.
struct ReplySlot {
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    static ReplySlot keep(WebKitScriptMessageReply* reply, JSCValue* message) {
        return {webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
    }
    void settle(JSCValue* value) const {
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    void settle_text(const std::string& text) const { settle(jsc_value_new_string(context, text.c_str())); }
};

// The text of a script message, or nothing when the page did not send text.
inline std::optional<std::string> message_text(JSCValue* value) {
    if (!jsc_value_is_string(value)) return std::nullopt;
    char* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    if (raw) sodium_memzero(raw, std::strlen(raw));  // a request may carry a passphrase
    g_free(raw);
    return text;
}

}  // namespace yol::shell
