// derive_key: Argon2id (libsodium crypto_pwhash, ALG_ARGON2ID13) for the page's lock, open and
// self-test, so the key derivation runs natively on the command pool, off the page's thread.
// The passphrase arrives as its UTF-8 bytes; every copy made here is wiped, and no error text
// ever echoes it.
#include <sodium.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <string>
#include <utility>

#include "commands/registry.hpp"
#include "lib/app.hpp"
#include "lib/wipe.hpp"

namespace yol::app {

namespace {

// Bounds: what a vault the page can lock or open may name (its KDF caps), nothing larger.
constexpr std::uint64_t kMinOpslimit = 1;
constexpr std::uint64_t kMaxOpslimit = 10;
constexpr std::uint64_t kMinMemlimit = 8ull << 20;
constexpr std::uint64_t kMaxMemlimit = 256ull << 20;
constexpr std::uint64_t kMinKeyBytes = 16;
constexpr std::uint64_t kMaxKeyBytes = 64;
constexpr std::uint64_t kDefaultKeyBytes = 32;

// Bytes wiped when they go out of scope.
struct SecretBytes {
    Bytes bytes;
    SecretBytes() = default;
    explicit SecretBytes(std::size_t n) : bytes(n) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes(std::move(other.bytes)) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() {
        if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    }
};

}  // namespace

// An array of integers 0..255, decoded without ever quoting a member in the error text.
// Reading consumes it: the request's own copy (inside the command's arguments, which the
// dispatcher owns and keeps mutable) is wiped as soon as the bytes are taken.
template <>
struct ArgDecoder<SecretBytes> {
    static SecretBytes decode(const nlohmann::ordered_json& v) {
        auto& held = const_cast<nlohmann::ordered_json&>(v);
        if (!v.is_array()) {
            wipe_json(held);
            throw yol::strict_json::DecodeError("expected an array of integers 0-255");
        }
        SecretBytes out(v.size());
        std::size_t i = 0;
        bool ok = true;
        for (const auto& item : v) {
            ok = ok && ((item.is_number_unsigned() && item.get<std::uint64_t>() <= 255) ||
                        (item.is_number_integer() && item.get<std::int64_t>() >= 0 &&
                         item.get<std::int64_t>() <= 255));
            if (ok) out.bytes[i++] = static_cast<std::uint8_t>(item.get<std::uint64_t>());
        }
        wipe_json(held);
        if (!ok) throw yol::strict_json::DecodeError("expected an array of integers 0-255");
        return out;
    }
};

namespace {

std::string range_text(const char* what, std::uint64_t lo, std::uint64_t hi, const char* unit, std::uint64_t scale) {
    return std::string(what) + " out of range (" + std::to_string(lo / scale) + "-" + std::to_string(hi / scale) +
           unit + ")";
}

// passphrase: UTF-8 bytes; salt: 16 bytes; opslimit, memlimit: Argon2id costs; length: key bytes
// (32 unless given). Answers the key as an array of bytes.
asio::awaitable<CommandResult> derive_key(App&, const Args& args) {
    const auto opslimit = args.required<std::uint64_t>("opslimit");
    const auto memlimit = args.required<std::uint64_t>("memlimit");
    const auto length = args.optional<std::uint64_t>("length").value_or(kDefaultKeyBytes);
    if (opslimit < kMinOpslimit || opslimit > kMaxOpslimit)
        co_return CommandResult::failure(range_text("opslimit", kMinOpslimit, kMaxOpslimit, "", 1));
    if (memlimit < kMinMemlimit || memlimit > kMaxMemlimit)
        co_return CommandResult::failure(range_text("memlimit", kMinMemlimit, kMaxMemlimit, " MiB", 1u << 20));
    if (length < kMinKeyBytes || length > kMaxKeyBytes)
        co_return CommandResult::failure(range_text("key length", kMinKeyBytes, kMaxKeyBytes, " bytes", 1));
    const SecretBytes salt = args.required<SecretBytes>("salt");
    if (salt.bytes.size() != crypto_pwhash_SALTBYTES)
        co_return CommandResult::failure("salt must be " + std::to_string(crypto_pwhash_SALTBYTES) + " bytes");
    const SecretBytes phrase = args.required<SecretBytes>("passphrase");

    SecretBytes key(static_cast<std::size_t>(length));
    if (crypto_pwhash(key.bytes.data(), key.bytes.size(), reinterpret_cast<const char*>(phrase.bytes.data()),
                      phrase.bytes.size(), salt.bytes.data(), opslimit, static_cast<std::size_t>(memlimit),
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
        co_return CommandResult::failure("key derivation failed (out of memory)");
    // The pool thread's malloc arena keeps what the request and its parsing took; hand it back
    // (about 1.5 MiB over a session of locks).
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    // The answer's copy is wiped by the bridge once its text is made.
    co_return CommandResult::success(nlohmann::ordered_json(key.bytes));
}

}  // namespace

void register_key_commands(CommandTable& table) { table.add("derive_key", derive_key); }

}  // namespace yol::app
