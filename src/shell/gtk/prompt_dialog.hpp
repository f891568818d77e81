// The web view's prompt() as a native entry dialog, so no page ever gets the raw
// "JavaScript - …" prompt.
#pragma once

#include <webkit2/webkit2.h>

namespace yol::shell {

// For the web view's "script-dialog" signal: answers PROMPT itself, leaves the other kinds
// to the web view.
gboolean on_script_prompt(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer);

}  // namespace yol::shell
