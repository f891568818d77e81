// The one layer that talks to the operating system's files: creating, writing, syncing,
// renaming and removing. Everything above it is portable: file_system_posix.cpp and
// file_system_windows.cpp are its two forms (owner-only is mode 0600/0700 on one, an owner-only
// ACL on the other), file_system.cpp what the standard library makes portable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "yol/base/error_code.hpp"
#include "yol/base/result.hpp"

namespace yol {

enum class FileAccess {
    Private,  // owner only (0600): the data directory's files
    Shared,   // the usual mode for a file the user saves (0666 less the umask)
};

// A file this process has just created and still has open for writing. Closed (not removed)
// when it goes out of scope.
class NewFile {
public:
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    // Creates `path`, which must not exist yet; a link in its place is not followed.
    // EEXIST when the name is taken (the caller may pick another).
    static Result<NewFile, int> create(const std::filesystem::path& path, FileAccess access);

    // Every byte, or the OS error.
    std::optional<Error> write_all(std::string_view bytes);
    // Flushes the content to stable storage.
    std::optional<Error> sync();
    // Closes the file; a close can report a late write failure.
    std::optional<Error> close();

private:
    explicit NewFile(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::uint64_t written_ = 0;  // bytes written so far, for the full-disk fault below
};

// A full disk on demand, for tests of what a failed write leaves behind (no file system offers
// one portably): while set, a NewFile write that would grow its file past `bytes` writes up to
// there and then fails with ENOSPC. Process-wide; nullopt lifts it.
void set_disk_full_at(std::optional<std::uint64_t> bytes);

// Renames `from` over `to`, replacing a file there.
std::optional<Error> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; missing already is no failure. For cleanup, so it reports nothing.
void remove_file_quietly(const std::filesystem::path& path);

// Makes a completed rename in `dir` durable. Best effort: the files are complete either way.
void sync_directory(const std::filesystem::path& dir);

// Creates `dir` and its missing ancestors with mode 0700.
std::optional<Error> create_private_dirs(const std::filesystem::path& dir);

// The whole file, or the errno of the failure (ENOENT when it does not exist).
Result<std::string, int> read_file_bytes(const std::filesystem::path& path);

// Makes an existing file its owner's alone (0600; an owner-only ACL on Windows), for files that
// another program creates or an older version left readable; creates it empty first when
// `create` and it is missing. A file that is missing and not to be created is no failure.
std::optional<Error> make_file_private(const std::filesystem::path& path, bool create);

// Creates (or keeps) an owner-only file of `bytes` bytes with its blocks allocated on the disk:
// room set aside that can be given back by removing the file.
std::optional<Error> allocate_private_file(const std::filesystem::path& path, std::uint64_t bytes);

// Bytes an unprivileged writer may still use on the file system that holds `path` (which
// must exist); nullopt when the system cannot tell.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path);

}  // namespace yol
