// Reading and writing the data directory's JSON documents: a missing file is a fresh store,
// a document is two-space indented without a final line break, a write replaces the whole
// file (temporary file, fsync, rename).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "yol/base/error_code.hpp"
#include "yol/base/result.hpp"

namespace yol::stores {

// The file's text, or nullopt when it does not exist yet; another failure gives the OS text.
Result<std::optional<std::string>, Error> read_store_file(const std::filesystem::path& path);

// The stored form of a document. Throws the JSON library's error for a string that is not UTF-8.
std::string render_document(const nlohmann::ordered_json& doc);

// Replaces the file with `text`; a failure is named by its step: "mkdir: {}", "write: {}", "rename: {}".
Result<void, Error> write_store_file(const std::filesystem::path& path, std::string_view text);

// Renders what `build` returns and writes it; an encoding failure reads "{encode_prefix}{reason}".
template <class Build>
Result<void, Error> save_document(const std::filesystem::path& path, std::string_view encode_prefix, Build&& build) {
    std::string text;
    try {
        text = render_document(build());
    } catch (const std::exception& e) {
        return unexpected(make_error(ErrorCode::Internal, std::string(encode_prefix) + e.what()));
    }
    return write_store_file(path, text);
}

}  // namespace yol::stores
