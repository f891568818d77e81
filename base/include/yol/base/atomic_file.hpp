// Whole-file replacement shared by both stores: temporary file beside the target,
// fsync, rename over the target.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "yol/base/result.hpp"

namespace yol {

struct AtomicWriteError {
    enum class Stage { Mkdir, Write, Rename };
    Stage stage;
    std::string os_text;  // the operating system's error text
};

// "peers.json" -> "peers.json.tmp": the target's extension replaced by "json.tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Creates the parent directory and missing ancestors (0700), writes `bytes` to the
// temporary file (0600), flushes it and renames it over `target`. On a failed rename
// the temporary file stays behind and the target is untouched.
std::optional<AtomicWriteError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Creates or truncates `path` and writes `bytes` whole. `private_synced`: the file gets mode
// 0600 and is flushed to stable storage before returning. nullopt or the OS text.
std::optional<std::string> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                            bool private_synced);

// Creates `dir` and its missing ancestors with mode 0700; nullopt or the OS text.
std::optional<std::string> create_private_dirs(const std::filesystem::path& dir);

// The whole file, or the errno of the failure (ENOENT when it does not exist).
Result<std::string, int> read_file_bytes(const std::filesystem::path& path);

}  // namespace yol
