/*
 * Creates and loads the relay's key file, which holds the secret key as 64 hex digits and a
 * newline. The public key is not stored: loading derives it from the secret. Failures come back as
 * text that starts with the path, and the text buffers are wiped on return.
 */
#include "yol/relay/server/key_file.hpp"

#include <sodium.h>

#include <array>
#include <cerrno>

#include "yol/base/encoding.hpp"
#include "yol/base/file_system.hpp"
#include "yol/base/utf8_path.hpp"

namespace yol::relay::server {

using yol::KeyPair;

namespace {

constexpr std::size_t kFileLen = 64 + 1;

// Wipes a stack buffer that held key material on every exit path.
template <std::size_t N>
struct WipedBuffer {
    std::array<char, N> bytes{};
    ~WipedBuffer() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::string os_error(const std::filesystem::path& path, int err) {
    return yol::utf8_of_path(path) + ": " + yol::os_error_text(err);
}

}  // namespace

Result<KeyPair, std::string> create_key_file(const std::filesystem::path& path) {
    KeyPair kp;
    crypto_box_keypair(kp.public_key.data(), kp.secret_key.data());

    WipedBuffer<kFileLen> text;
    static constexpr char kDigits[] = "0123456789abcdef";
    // Each byte gives two digits, high half first: 0xA7 becomes "a7".
    for (std::size_t i = 0; i < kp.secret_key.size(); ++i) {
        text.bytes[2 * i] = kDigits[kp.secret_key[i] >> 4];
        text.bytes[2 * i + 1] = kDigits[kp.secret_key[i] & 0x0F];
    }
    text.bytes[64] = '\n';

    auto file = yol::NewFile::create(path, yol::FileAccess::Private);
    if (!file) {
        if (file.error() == EEXIST) return unexpected(yol::utf8_of_path(path) + ": already exists; not overwriting a key file");
        return unexpected(os_error(path, file.error()));
    }
    std::optional<yol::Error> failed = file->write_all(std::string_view(text.bytes.data(), text.bytes.size()));
    // The key pair is returned only after the write, sync and close have all succeeded, so the
    // caller does not start using a key that failed to reach the file.
    if (!failed) failed = file->sync();
    if (!failed) failed = file->close();
    if (failed) {
        // A partial file left behind would make the next attempt fail with "already exists".
        yol::remove_file_quietly(path);
        return unexpected(yol::utf8_of_path(path) + ": " + failed->text);
    }
    return kp;
}

Result<KeyPair, std::string> load_key_file(const std::filesystem::path& path) {
    auto read = yol::read_file_bytes(path);
    if (!read) return unexpected(os_error(path, read.error()));
    // Wiped on every exit path, like the key itself.
    struct Wiped {
        std::string& s;
        ~Wiped() { sodium_memzero(s.data(), s.size()); }
    } wiped{*read};
    const std::string& text = *read;

    std::size_t len = text.size();
    // One final newline is optional. A file ending in "\r\n" still counts 65 characters and is
    // refused.
    if (len > 0 && text[len - 1] == '\n') --len;
    if (len != 64) return unexpected(yol::utf8_of_path(path) + ": not a relay key file (expected 64 hex digits)");
    KeyPair kp;
    std::size_t bin_len = 0;
    // With no ignore set and no end pointer, sodium_hex2bin fails at the first character that is
    // not a hex digit. Upper case is accepted too.
    if (sodium_hex2bin(kp.secret_key.data(), kp.secret_key.size(), text.data(), 64, nullptr, &bin_len,
                       nullptr) != 0 ||
        bin_len != kp.secret_key.size())
        return unexpected(yol::utf8_of_path(path) + ": not a relay key file (expected 64 hex digits)");
    crypto_scalarmult_base(kp.public_key.data(), kp.secret_key.data());
    return kp;
}

}  // namespace yol::relay::server
