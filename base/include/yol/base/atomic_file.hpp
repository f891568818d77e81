// Whole-file replacement, the one writer for every file this program keeps or saves: a new
// file under a random name beside the target (created exclusively, never through a link),
// written, flushed, renamed over the target. A failure removes the temporary file and leaves
// the target as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "yol/base/error_code.hpp"
#include "yol/base/file_system.hpp"
#include "yol/base/result.hpp"

namespace yol {

struct AtomicWriteError {
    enum class Stage { Mkdir, Write, Rename };
    Stage stage;
    std::string os_text;  // the operating system's error text
    ErrorCode code = ErrorCode::Io;
};

// "dir/peers.json" -> "dir/.peers.json.<12 random hex digits>.tmp": hidden, beside the target
// so the rename stays on one file system, and a name no other writer uses.
std::filesystem::path random_temp_path_for(const std::filesystem::path& target);

// Replaces `target` (whose directory must exist) with `bytes`.
std::optional<AtomicWriteError> replace_file_whole(const std::filesystem::path& target, std::string_view bytes,
                                                   FileAccess access);

// Creates the parent directory and missing ancestors (0700), then replaces `target` with
// `bytes` as a private (0600) file.
std::optional<AtomicWriteError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace yol
