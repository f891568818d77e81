// Build-time tool: compresses page assets with Brotli into a generated C++ source.
// Usage: embed_assets OUT.cpp ROOT_DIR REL_PATH...
// Each REL_PATH (relative to ROOT_DIR) becomes the request path "/" + REL_PATH.
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string mime_for(const std::string& path) {
    auto ends = [&](const char* suffix) {
        std::string s(suffix);
        return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".html")) return "text/html";
    if (ends(".css")) return "text/css";
    if (ends(".js")) return "text/javascript";
    if (ends(".txt")) return "text/plain";
    return "application/octet-stream";
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: embed_assets OUT.cpp ROOT_DIR REL_PATH...\n");
        return 2;
    }
    const std::string out_path = argv[1];
    const std::string root = argv[2];

    std::ostringstream src;
    src << "// Generated at build time; do not edit.\n"
        << "#include \"assets.hpp\"\n\n"
        << "namespace yol::shell {\nnamespace {\n";
    std::ostringstream table;
    for (int i = 3; i < argc; ++i) {
        const std::string rel = argv[i];
        std::string data;
        if (!read_file(root + "/" + rel, data)) {
            std::fprintf(stderr, "embed_assets: cannot read %s/%s\n", root.c_str(), rel.c_str());
            return 1;
        }
        std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(data.size()) + 16);
        size_t packed_size = packed.size();
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                                   reinterpret_cast<const uint8_t*>(data.data()), &packed_size, packed.data())) {
            std::fprintf(stderr, "embed_assets: compression failed for %s\n", rel.c_str());
            return 1;
        }
        src << "const unsigned char asset_" << (i - 3) << "[] = {";
        for (size_t k = 0; k < packed_size; ++k) {
            if (k % 24 == 0) src << "\n";
            src << unsigned(packed[k]) << ",";
        }
        src << "};\n";
        table << "    {\"/" << rel << "\", \"" << mime_for(rel) << "\", asset_" << (i - 3) << ", " << packed_size
              << "u, " << data.size() << "u},\n";
    }
    src << "}  // namespace\n\n"
        << "const EmbeddedAsset kEmbeddedAssets[] = {\n" << table.str() << "};\n"
        << "const std::size_t kEmbeddedAssetCount = " << (argc - 3) << ";\n\n"
        << "}  // namespace yol::shell\n";

    const std::string next = src.str();
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << next;
    out.close();
    if (!out) {
        std::fprintf(stderr, "embed_assets: cannot write %s\n", out_path.c_str());
        return 1;
    }
    return 0;
}
