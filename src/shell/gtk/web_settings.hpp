// The web view's feature set, shared by the window and the benchmark's blank floor window:
// a form page needs no GPU compositing (without a GPU that means software GL, LLVM and tens
// of MiB per process) and none of the media and 3D features below. The camera stream that
// scans pairing codes stays on.
#pragma once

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

// One page of the application's own, loaded once: no memory cache of its files (the library
// script alone is half a megabyte, kept twice over by a cache sized for a browser).
inline void apply_context_features(WebKitWebContext* context) {
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

}  // namespace yol::shell
