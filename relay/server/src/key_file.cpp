#include "yol/relay/server/key_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "yol/base/encoding.hpp"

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
    return path.string() + ": " + yol::os_error_text(err);
}

}  // namespace

Result<KeyPair, std::string> create_key_file(const std::filesystem::path& path) {
    KeyPair kp;
    crypto_box_keypair(kp.public_key.data(), kp.secret_key.data());

    WipedBuffer<kFileLen> text;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < kp.secret_key.size(); ++i) {
        text.bytes[2 * i] = kDigits[kp.secret_key[i] >> 4];
        text.bytes[2 * i + 1] = kDigits[kp.secret_key[i] & 0x0F];
    }
    text.bytes[64] = '\n';

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return unexpected(path.string() + ": already exists; not overwriting a key file");
        return unexpected(os_error(path, errno));
    }
    std::size_t done = 0;
    while (done < text.bytes.size()) {
        const ssize_t n = ::write(fd, text.bytes.data() + done, text.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return unexpected(os_error(path, err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return unexpected(os_error(path, err));
    }
    ::close(fd);
    return kp;
}

Result<KeyPair, std::string> load_key_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(os_error(path, errno));
    WipedBuffer<kFileLen + 1> text;  // one spare byte shows an over-long file
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, text.bytes.data() + got, text.bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return unexpected(os_error(path, err));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (got == text.bytes.size()) break;
    }
    ::close(fd);

    std::size_t len = got;
    if (len > 0 && text.bytes[len - 1] == '\n') --len;
    if (len != 64) return unexpected(path.string() + ": not a relay key file (expected 64 hex digits)");
    KeyPair kp;
    std::size_t bin_len = 0;
    if (sodium_hex2bin(kp.secret_key.data(), kp.secret_key.size(), text.bytes.data(), 64, nullptr, &bin_len,
                       nullptr) != 0 ||
        bin_len != kp.secret_key.size())
        return unexpected(path.string() + ": not a relay key file (expected 64 hex digits)");
    crypto_scalarmult_base(kp.public_key.data(), kp.secret_key.data());
    return kp;
}

}  // namespace yol::relay::server
