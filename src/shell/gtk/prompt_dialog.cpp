/*
 * Answers a page's prompt() with a modal GTK dialog built afresh for each call, the message above
 * a one-line entry. A nested main loop runs until the user responds, and the text goes back
 * through the WebKit script dialog before the widgets are destroyed.
 */
#include "prompt_dialog.hpp"

#include <string>

#include "lib/app_config.hpp"

namespace yol::shell {

gboolean on_script_prompt(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_PROMPT) return FALSE;
    // For a view that sits in no window this returns the topmost ancestor or the view itself, so
    // the next line checks before casting.
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;

    GtkWidget* box = gtk_dialog_new_with_buttons(
        std::string(app::kProductName).c_str(), parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(box));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 10);

    GtkWidget* label = gtk_label_new(webkit_script_dialog_get_message(dialog));
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    GtkWidget* entry = gtk_entry_new();
    const char* initial = webkit_script_dialog_prompt_get_default_text(dialog);
    gtk_entry_set_text(GTK_ENTRY(entry), initial ? initial : "");
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(area), label);
    gtk_container_add(GTK_CONTAINER(area), entry);
    gtk_widget_show_all(box);

    // prompt() is synchronous for the page: it waits for this answer in any case.
    const gint response = gtk_dialog_run(GTK_DIALOG(box));
    // Without a text set the page's prompt() returns null, as on Cancel.
    if (response == GTK_RESPONSE_OK) webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
    // Only now, since the entry owns the text read above.
    gtk_widget_destroy(box);
    // TRUE on Cancel too, otherwise the web view would show its own prompt as well.
    return TRUE;
}

}  // namespace yol::shell
