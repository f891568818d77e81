/*
 * Wraps the POSIX file calls so that failures come back as values. A NewFile owns one descriptor:
 * create, then write_all, sync and close, each step reporting its own error. To replace a file
 * durably, a caller follows these with rename_over and then sync_directory. The free functions
 * below create or tighten files and folders so that only the owner has access.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk_full.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/file_system.hpp"

namespace fs = std::filesystem;

namespace yol {

// The source is left with -1, so just one object closes the descriptor.
NewFile::NewFile(NewFile&& other) noexcept : fd_(other.fd_), written_(other.written_) { other.fd_ = -1; }

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        written_ = other.written_;
        other.fd_ = -1;
    }
    return *this;
}

NewFile::~NewFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Fails with EEXIST if the name is taken, even by a dangling link. The error is the bare errno, so
// a caller can tell that case apart. The 0666 mode is still narrowed by the umask.
Result<NewFile, int> NewFile::create(const fs::path& path, FileAccess access) {
    const mode_t mode = access == FileAccess::Private ? 0600 : 0666;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return unexpected(errno);
    return NewFile(fd);
}

std::optional<Error> NewFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // The room may be less than asked for. With a limit of 100 and 90 bytes written, a request
        // for 20 writes 10, and the next round finds no room and returns ENOSPC.
        const std::size_t room = room_to_write(written_, bytes.size());
        if (room == 0) return os_error(ENOSPC);
        const ssize_t n = ::write(fd_, bytes.data(), room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        // A write may take fewer bytes than offered; the loop goes on with the rest.
        written_ += static_cast<std::uint64_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::optional<Error> NewFile::sync() {
    if (::fsync(fd_) != 0) return os_error(errno);
    return std::nullopt;
}

std::optional<Error> NewFile::close() {
    const int fd = fd_;
    // Cleared before the call, so the destructor does not close the same number again, even if
    // this close fails. By then the number could belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return os_error(errno);
    return std::nullopt;
}

std::optional<Error> rename_over(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
    return std::nullopt;
}

void remove_file_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// A new or renamed entry is sure to survive a crash only once its folder is flushed. This is best
// effort: failures are not reported.
void sync_directory(const fs::path& dir) {
    const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    ::fsync(dfd);
    ::close(dfd);
}

// Makes the missing folders from the top down: for "a/b/c" it tries a, then a/b, then a/b/c.
// Folders that exist already keep their mode.
std::optional<Error> create_private_dirs(const fs::path& dir) {
    if (dir.empty()) return std::nullopt;
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (part == partial.root_path() || part == partial.root_directory()) continue;
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        const int err = errno;
        if (err == EEXIST) {
            struct stat st{};
            // stat follows links, so a link to a folder counts as a folder.
            if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return os_error(ENOTDIR);
        }
        return os_error(err);
    }
    return std::nullopt;
}

Result<std::string, int> read_file_bytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(errno);
    // Read straight into the result: key files pass through here, and a stack buffer would keep
    // a copy of the key behind.
    constexpr std::size_t kChunk = 65536;
    std::string out;
    for (;;) {
        const std::size_t held = out.size();
        out.resize(held + kChunk);
        const ssize_t n = ::read(fd, out.data() + held, kChunk);
        // Drops the part of the chunk that was not filled; after an error or an interrupted read,
        // the whole chunk.
        out.resize(held + static_cast<std::size_t>(n > 0 ? n : 0));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may change errno.
            const int err = errno;
            ::close(fd);
            return unexpected(err);
        }
        if (n == 0) break;
    }
    ::close(fd);
    return out;
}

std::optional<Error> make_file_private(const fs::path& path, bool create) {
    if (create) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (errno != EEXIST) return os_error(errno);
    }
    // An existing file is never opened here: it may be one this process holds record locks on
    // (SQLite's database and its -shm), and closing any descriptor of it would drop them all,
    // letting another process take the database for unused and reset it under us.
    struct stat st{};
    // lstat looks at the name itself, so a link is seen as a link and refused below.
    if (::lstat(path.c_str(), &st) != 0) {
        // With create false, a missing file is fine: there is nothing to protect.
        if (errno == ENOENT && !create) return std::nullopt;
        return os_error(errno);
    }
    if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    // 077 covers the group and other bits. Mode 0600 passes untouched; 0640 leaves 040 and is
    // reset to 0600.
    if ((st.st_mode & 077) == 0) return std::nullopt;
    if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0)
        return os_error(errno == EOPNOTSUPP ? ELOOP : errno);  // swapped for a link meanwhile
    return std::nullopt;
}

std::optional<Error> allocate_private_file(const fs::path& path, std::uint64_t bytes) {
    // Without O_EXCL an existing file is accepted, and its contents stay: the allocation can
    // extend a file but does not shorten it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return os_error(errno);
    const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));  // the error itself, not errno
    ::close(fd);
    if (rc != 0) return os_error(rc);
    return std::nullopt;
}

}  // namespace yol
