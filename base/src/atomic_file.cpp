#include "yol/base/atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "yol/base/encoding.hpp"

namespace fs = std::filesystem;

namespace yol {

fs::path temp_path_for(const fs::path& target) {
    fs::path tmp = target;
    tmp.replace_extension("json.tmp");
    return tmp;
}

std::optional<std::string> create_private_dirs(const fs::path& dir) {
    if (dir.empty()) return std::nullopt;
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (part == partial.root_path() || part == partial.root_directory()) continue;
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        int err = errno;
        if (err == EEXIST) {
            struct stat st{};
            if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return os_error_text(ENOTDIR);
        }
        return os_error_text(err);
    }
    return std::nullopt;
}

std::optional<std::string> write_whole_file(const fs::path& path, std::string_view bytes, bool private_synced) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_synced ? 0600 : 0666);
    if (fd < 0) return os_error_text(errno);
    auto fail = [fd](int err) {
        ::close(fd);
        return std::optional<std::string>(os_error_text(err));
    };
    // A leftover temporary file may carry another mode.
    if (private_synced && ::fchmod(fd, 0600) != 0) return fail(errno);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (private_synced && ::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) return os_error_text(errno);
    return std::nullopt;
}

std::optional<AtomicWriteError> write_file_atomic(const fs::path& target, std::string_view bytes) {
    fs::path dir = target.parent_path();
    if (auto err = create_private_dirs(dir)) return AtomicWriteError{AtomicWriteError::Stage::Mkdir, *err};
    fs::path tmp = temp_path_for(target);
    if (auto err = write_whole_file(tmp, bytes, true)) return AtomicWriteError{AtomicWriteError::Stage::Write, *err};
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return AtomicWriteError{AtomicWriteError::Stage::Rename, os_error_text(errno)};
    // Make the rename itself durable; a failure here loses nothing already written.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
}

Result<std::string, int> read_file_bytes(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return unexpected(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace yol
