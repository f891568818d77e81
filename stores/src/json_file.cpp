/*
 * Shared file access for the stores: reads a whole file, renders JSON as text, and writes text
 * through write_file_atomic, naming the stage that failed.
 */
#include "yol/stores/json_file.hpp"

#include <cerrno>
#include <string_view>

#include "yol/base/atomic_file.hpp"
#include "yol/base/encoding.hpp"

namespace yol::stores {

Result<std::optional<std::string>, Error> read_store_file(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    // A missing file is a normal result, an empty optional; other read failures are errors.
    if (bytes.error() == ENOENT) return std::optional<std::string>{};
    return unexpected(os_error(bytes.error()));
}

std::string render_document(const nlohmann::ordered_json& doc) {
    // strict makes dump throw on a string that is not valid UTF-8 instead of writing altered text.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

Result<void, Error> write_store_file(const std::filesystem::path& path, std::string_view text) {
    const auto err = write_file_atomic(path, text);
    if (!err) return {};
    std::string_view step = "rename: ";
    switch (err->stage) {
        case AtomicWriteError::Stage::Mkdir: step = "mkdir: "; break;
        case AtomicWriteError::Stage::Write: step = "write: "; break;
        case AtomicWriteError::Stage::Rename: break;
    }
    return unexpected(make_error(err->code, std::string(step) + err->os_text));
}

}  // namespace yol::stores
