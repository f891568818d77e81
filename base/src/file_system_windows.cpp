/*
 * Implements the file layer on the Windows API, with the same interface as on POSIX. Windows error
 * codes are translated to errno values, so callers see one kind of error on both systems. Private
 * files and folders are created with a security descriptor from OwnerOnly that grants access to
 * the current user alone. NewFile wraps its handle in a C runtime descriptor, and from then on
 * writes, flushes and closes through that.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "disk_full.hpp"
#include "owner_only_windows.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/file_system.hpp"

namespace fs = std::filesystem;

namespace yol {

namespace windows {

// Builds an access list with a single entry, full access for the user running the process. Any
// failure returns early with ready_ unset, so callers have to test attributes() for null before
// they rely on it.
OwnerOnly::OwnerOnly() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    // The first query is made without a buffer, just to learn the size; the second one fills
    // user_.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool got = size > 0 && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    ::CloseHandle(token);
    if (!got) return;
    // Points into user_, so that buffer must not be resized while the SID is in use.
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    // ACCESS_ALLOWED_ACE already contains the first 4 bytes of the SID, so the sum is slightly
    // more than needed.
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    // The entry copies the SID, but the descriptor merely points to the list, so acl_ has to live
    // as long as the descriptor is used. The protected flag keeps entries of the parent folder
    // from being inherited.
    if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    ready_ = true;
}

// Covers the errors that callers are likely to tell apart; the rest become EIO. Through os_error,
// ENOSPC then turns into StorageFull, while most other values end up as Io.
int errno_from_windows(DWORD error) {
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    default: return EIO;
    }
}

}  // namespace windows

// The source is left with -1, so its destructor closes nothing.
NewFile::NewFile(NewFile&& other) noexcept : fd_(other.fd_), written_(other.written_) { other.fd_ = -1; }

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::_close(fd_);
        fd_ = other.fd_;
        written_ = other.written_;
        other.fd_ = -1;
    }
    return *this;
}

NewFile::~NewFile() {
    if (fd_ >= 0) ::_close(fd_);
}

// The file is opened with no sharing, so other opens of it are refused until this one is closed.
Result<NewFile, int> NewFile::create(const fs::path& path, FileAccess access) {
    windows::OwnerOnly owner_only;
    // Null attributes give the file the default security, normally inherited from its folder.
    SECURITY_ATTRIBUTES* attributes = nullptr;
    if (access == FileAccess::Private) {
        attributes = owner_only.attributes();
        if (!attributes) return unexpected(EACCES);  // never a private file others could read
    }
    // CREATE_NEW fails on any existing name, a link included, so nothing is followed.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, attributes, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return unexpected(windows::errno_from_windows(::GetLastError()));
    // A C runtime descriptor owns the handle from here, so the rest is the POSIX form's calls.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    // The descriptor takes over the handle only on success, so after a failure the handle must be
    // closed here.
    if (fd < 0) {
        ::CloseHandle(h);
        return unexpected(EMFILE);
    }
    return NewFile(fd);
}

std::optional<Error> NewFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // _write reports its count as an int, so one call is capped at 1 GiB (1 << 30), which
        // fits. A 3 GiB buffer takes at least three rounds.
        const std::size_t room = room_to_write(written_, bytes.size() > (1u << 30) ? (1u << 30) : bytes.size());
        if (room == 0) return os_error(ENOSPC);
        const int n = ::_write(fd_, bytes.data(), static_cast<unsigned>(room));
        if (n < 0) return os_error(errno);
        // Counts what was really written, as room_to_write measures its limit against this total.
        written_ += static_cast<std::uint64_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::optional<Error> NewFile::sync() {
    // _commit has the system flush the file's buffers to disk.
    if (::_commit(fd_) != 0) return os_error(errno);
    return std::nullopt;
}

std::optional<Error> NewFile::close() {
    const int fd = fd_;
    // Given up before the call, so the destructor does not close the descriptor a second time if
    // this one fails.
    fd_ = -1;
    if (::_close(fd) != 0) return os_error(errno);
    return std::nullopt;
}

std::optional<Error> rename_over(const fs::path& from, const fs::path& to) {
    // Replaces an existing target (a plain rename on Windows refuses to), durable on return.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return os_error(windows::errno_from_windows(::GetLastError()));
    return std::nullopt;
}

void remove_file_quietly(const fs::path& path) { ::DeleteFileW(path.c_str()); }

// A directory cannot be flushed on Windows; MOVEFILE_WRITE_THROUGH made the rename durable.
void sync_directory(const fs::path&) {}

// Creates the missing levels from the top down. Folders that exist already keep their own access
// list.
std::optional<Error> create_private_dirs(const fs::path& dir) {
    if (dir.empty()) return std::nullopt;
    windows::OwnerOnly owner_only;
    if (!owner_only.attributes()) return os_error(EACCES);
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        // A drive or root cannot be created. For C:\x\y the parts "C:" and "\" are skipped, then
        // C:\x and C:\x\y are made.
        if (part == partial.root_path() || part == partial.root_name() || part == partial.root_directory()) continue;
        if (::CreateDirectoryW(partial.c_str(), owner_only.attributes())) continue;
        // Read at once, since the folder check below may overwrite the last error.
        const DWORD err = ::GetLastError();
        if (err == ERROR_ALREADY_EXISTS) {
            std::error_code ec;
            // The name may belong to a plain file, which cannot hold the next level.
            if (fs::is_directory(partial, ec)) continue;
            return os_error(ENOTDIR);
        }
        return os_error(windows::errno_from_windows(err));
    }
    return std::nullopt;
}

Result<std::string, int> read_file_bytes(const fs::path& path) {
    // Binary mode returns the bytes as stored: no line-end translation and no stop at Ctrl-Z. The
    // descriptor is not passed on to child processes.
    const int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return unexpected(errno);
    // Read straight into the result: key files pass through here, and a stack buffer would keep
    // a copy of the key behind.
    constexpr std::size_t kChunk = 65536;
    std::string out;
    for (;;) {
        const std::size_t held = out.size();
        out.resize(held + kChunk);
        const int n = ::_read(fd, out.data() + held, kChunk);
        // Cuts the string back to the bytes received, so the final empty read adds nothing.
        out.resize(held + static_cast<std::size_t>(n > 0 ? n : 0));
        if (n < 0) {
            // Kept before _close, which may set errno itself.
            const int err = errno;
            ::_close(fd);
            return unexpected(err);
        }
        if (n == 0) break;
    }
    ::_close(fd);
    return out;
}

// Opens the file with just the rights to read and change its security, not its data, and shares it
// fully, so it can work on a file that is in use elsewhere.
std::optional<Error> make_file_private(const fs::path& path, bool create) {
    windows::OwnerOnly owner_only;
    if (!owner_only.attributes()) return os_error(EACCES);
    // A new file gets the owner-only descriptor as it is made; an existing one has its DACL
    // replaced (protected, so nothing is inherited from the folder).
    HANDLE h = ::CreateFileW(path.c_str(), WRITE_DAC | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             owner_only.attributes(), create ? OPEN_ALWAYS : OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        // Without create, a missing file or folder counts as success, because nothing is there to
        // protect.
        if (!create && (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)) return std::nullopt;
        return os_error(windows::errno_from_windows(err));
    }
    // OPEN_ALWAYS succeeds in both cases and tells them apart through the last error, so this must
    // come before any other system call. A file made just now already has the descriptor; an older
    // one gets it in the next step.
    const bool made = create && ::GetLastError() != ERROR_ALREADY_EXISTS;
    const bool ok = made || ::SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION,
                                                      owner_only.attributes()->lpSecurityDescriptor);
    // Fetched before CloseHandle, which may replace the last error.
    const DWORD err = ok ? 0 : ::GetLastError();
    ::CloseHandle(h);
    if (!ok) return os_error(windows::errno_from_windows(err));
    return std::nullopt;
}

// Gives the file exactly this length: a shorter one grows and a longer one is cut.
std::optional<Error> allocate_private_file(const fs::path& path, std::uint64_t bytes) {
    windows::OwnerOnly owner_only;
    if (!owner_only.attributes()) return os_error(EACCES);
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, owner_only.attributes(), OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return os_error(windows::errno_from_windows(::GetLastError()));
    // Setting the end of a file that is not sparse allocates its clusters.
    LARGE_INTEGER size;
    size.QuadPart = static_cast<LONGLONG>(bytes);
    // The end of a file is set at the current position, so the pointer has to be moved first. If
    // the move fails, the length is left alone.
    const bool ok = ::SetFilePointerEx(h, size, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
    const DWORD err = ok ? 0 : ::GetLastError();
    ::CloseHandle(h);
    if (!ok) return os_error(windows::errno_from_windows(err));
    return std::nullopt;
}

}  // namespace yol
