#include "yol/stores/json_file.hpp"

#include <cerrno>

#include "yol/base/atomic_file.hpp"
#include "yol/base/encoding.hpp"

namespace yol::stores {

Result<std::optional<std::string>, std::string> read_store_file(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    if (bytes.error() == ENOENT) return std::optional<std::string>{};
    return unexpected(os_error_text(bytes.error()));
}

std::string render_document(const nlohmann::ordered_json& doc) {
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

Result<void, std::string> write_store_file(const std::filesystem::path& path, std::string_view text) {
    const auto err = write_file_atomic(path, text);
    if (!err) return {};
    switch (err->stage) {
        case AtomicWriteError::Stage::Mkdir: return unexpected("mkdir: " + err->os_text);
        case AtomicWriteError::Stage::Write: return unexpected("write: " + err->os_text);
        case AtomicWriteError::Stage::Rename: break;
    }
    return unexpected("rename: " + err->os_text);
}

}  // namespace yol::stores
