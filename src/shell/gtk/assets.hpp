// The page assets compiled into the executable, Brotli-compressed at build time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace yol::shell {

struct EmbeddedAsset {
    const char* path;  // request path, e.g. "/vendor/jsQR.js"
    const char* mime;
    const unsigned char* data;
    std::size_t compressed_size;
    std::size_t size;  // uncompressed
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

struct ServedAsset {
    std::string mime;
    std::string body;
};

// Exact path match only; nullopt for any path outside the table (or a corrupt entry).
std::optional<ServedAsset> load_asset(std::string_view path);

}  // namespace yol::shell
