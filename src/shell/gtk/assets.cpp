/*
 * Finds the table entry whose path equals the request path and decompresses it into a new string
 * on each call.
 */
#include "assets.hpp"

#include <brotli/decode.h>

namespace yol::shell {

std::optional<ServedAsset> load_asset(std::string_view path) {
    for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i) {
        const EmbeddedAsset& a = kEmbeddedAssets[i];
        if (path != a.path) continue;
        ServedAsset out{a.mime, std::string(a.size, '\0')};
        size_t decoded = out.body.size();
        // decoded goes in as the buffer's capacity and comes back as the bytes written, so a short
        // result also fails.
        if (BrotliDecoderDecompress(a.compressed_size, a.data, &decoded,
                                    reinterpret_cast<uint8_t*>(out.body.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
            decoded != a.size) {
            return std::nullopt;
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace yol::shell
