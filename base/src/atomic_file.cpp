#include "yol/base/atomic_file.hpp"

#include <sodium.h>

#include <cerrno>
#include <span>

#include "yol/base/encoding.hpp"

namespace fs = std::filesystem;

namespace yol {

namespace {

AtomicWriteError failed(AtomicWriteError::Stage stage, Error e) {
    return AtomicWriteError{stage, std::move(e.text), e.code};
}

// Picks free random names until one is created; a taken name (EEXIST) is the only retry.
Result<NewFile, int> create_temp_beside(const fs::path& target, FileAccess access, fs::path& tmp) {
    int err = EEXIST;
    for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
        tmp = random_temp_path_for(target);
        auto file = NewFile::create(tmp, access);
        if (file) return std::move(file).value();
        err = file.error();
    }
    return unexpected(err);
}

}  // namespace

fs::path random_temp_path_for(const fs::path& target) {
    std::uint8_t nonce[6];
    randombytes_buf(nonce, sizeof nonce);
    // Built as a path, never as text: the target's name may hold any character.
    fs::path name(".");
    name += target.filename();
    name += "." + hex_encode(std::span<const std::uint8_t>(nonce)) + ".tmp";
    return target.parent_path() / name;
}

std::optional<AtomicWriteError> replace_file_whole(const fs::path& target, std::string_view bytes, FileAccess access) {
    using Stage = AtomicWriteError::Stage;
    fs::path tmp;
    auto created = create_temp_beside(target, access, tmp);
    if (!created) return failed(Stage::Write, os_error(created.error()));
    NewFile file = std::move(created).value();
    std::optional<Error> err = file.write_all(bytes);
    if (!err) err = file.sync();
    // Closed before any removal: Windows cannot remove a file that is still open.
    std::optional<Error> closed = file.close();
    if (!err) err = std::move(closed);
    if (err) {
        remove_file_quietly(tmp);
        return failed(Stage::Write, std::move(*err));
    }
    if (auto renamed = rename_over(tmp, target)) {
        remove_file_quietly(tmp);
        return failed(Stage::Rename, std::move(*renamed));
    }
    sync_directory(target.parent_path());
    return std::nullopt;
}

std::optional<AtomicWriteError> write_file_atomic(const fs::path& target, std::string_view bytes) {
    if (auto err = create_private_dirs(target.parent_path()))
        return failed(AtomicWriteError::Stage::Mkdir, std::move(*err));
    return replace_file_whole(target, bytes, FileAccess::Private);
}

}  // namespace yol
