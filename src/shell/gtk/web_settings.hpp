// The web view's feature set, shared by the window and the benchmark's blank floor window:
// a form page needs no GPU compositing (without a GPU that means software GL, LLVM and tens
// of MiB per process) and none of the media and 3D features below. The camera stream that
// scans pairing codes stays on.
#pragma once

#include <glib.h>
#include <webkit2/webkit2.h>

namespace yol::shell {

inline void apply_page_features(WebKitSettings* settings) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, TRUE);  // camera for scanning pairing codes
}

// The page's scripts are form glue that never runs hot: JavaScriptCore's JavaScript compilers
// (and the regular-expression one) would only add their code and buffers to the web process
// (about 5 MiB). WebAssembly keeps its compilers (libsodium). Read by every process the web
// view starts, so this runs first thing in main, before any thread exists; a value already in
// the environment wins.
inline void apply_script_engine_options() {
    g_setenv("JSC_useBaselineJIT", "false", FALSE);
    g_setenv("JSC_useDFGJIT", "false", FALSE);
    g_setenv("JSC_useRegExpJIT", "false", FALSE);
}

}  // namespace yol::shell
