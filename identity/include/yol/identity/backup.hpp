// The identity backup: the own identity (secret included) and every paired peer,
// encrypted under a passphrase into a small JSON document the user keeps as a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "yol/base/error.hpp"
#include "yol/stores/peer_store.hpp"
#include "yol/base/result.hpp"
#include "yol/base/version.hpp"

namespace yol::identity {

inline constexpr std::string_view kBackupSchema = "YOL-IDENTITY-BACKUP-V1";  // also the associated data
// The strong form: the key comes from Argon2id over the passphrase and a fresh salt.
inline constexpr std::string_view kBackupSchemaV2 = "YOL-IDENTITY-BACKUP-V2";  // also the associated data
inline constexpr std::string_view kBackupKdfAlgorithm = "argon2id";
inline constexpr std::size_t kBackupSaltLen = 16;
inline constexpr std::string_view kBackupKeyLabel = "YOL-IDENTITY-BACKUP-V1-KDF:";
inline constexpr std::string_view kBackupAppVersion = kAppVersion;
inline constexpr std::size_t MIN_BACKUP_PASSPHRASE_CHARS = 12;  // Unicode code points

// BLAKE2b-256 of the label followed by the passphrase's bytes. The caller wipes the key.
std::array<std::uint8_t, 32> derive_backup_key(std::string_view passphrase);

// Argon2id cost of a strong backup. Readers accept the page's vault caps (1 to 10 passes,
// 8 to 256 MiB) so a crafted file cannot ask for unbounded memory.
struct BackupKdf {
    std::uint64_t opslimit;
    std::uint64_t memlimit;  // bytes
};
inline constexpr BackupKdf kStrongBackupKdf{4, 100663296};  // the "strong" lock preset: 4 passes, 96 MiB
inline constexpr std::uint64_t kMinBackupOpslimit = 1, kMaxBackupOpslimit = 10;
inline constexpr std::uint64_t kMinBackupMemlimit = 8388608, kMaxBackupMemlimit = 268435456;

// The number of code points of a UTF-8 text.
std::size_t count_code_points(std::string_view utf8);

struct BackupEnvelope {
    struct Kdf {
        std::string algorithm{kBackupKdfAlgorithm};
        std::uint64_t opslimit = 0;
        std::uint64_t memlimit = 0;
        std::string salt;  // base64url, 16 bytes
    };
    std::string schema{kBackupSchema};
    std::string created_at;
    std::string app_version{kBackupAppVersion};
    std::optional<Kdf> kdf;  // present exactly in the strong form (kBackupSchemaV2)
    std::string nonce;       // base64url, 24 bytes
    std::string ciphertext;  // base64url, payload followed by the tag

    // Two-space indented, no final line break; `kdf` between app_version and nonce.
    std::string render() const;
    // All members of the form named by `schema` required (any other schema reads as the
    // first form); repeated members refused. The error is the reader's text.
    static Result<BackupEnvelope, std::string> parse(std::string_view text);
};

struct BackupPayload {
    stores::OwnIdentity own_identity;  // `secret` always filled when written
    std::vector<stores::StoredPeer> peers;

    // Compact: {"schema":"YOL-PEER-STORE-V1","own_identity":{…},"peers":[…]}.
    std::string render() const;
    static Result<BackupPayload, std::string> parse(std::string_view text);
};

// Export from the decoded identity in the strong form: `identity` as stored, `secret_key`
// its decoded secret, `peers` the store's peers, `created_at` the envelope's time, `kdf` the
// Argon2id cost (exports use kStrongBackupKdf). Returns the envelope text.
// Errors (Internal): passphrase length, empty secret, key derivation, JSON and cipher failures.
Result<std::string, PairingError> seal_backup(const stores::OwnIdentity& identity, const std::array<std::uint8_t, 32>& secret_key,
                                              const std::vector<stores::StoredPeer>& peers, std::string_view passphrase,
                                              std::string created_at, BackupKdf kdf = kStrongBackupKdf);

// The same in the first form (unsalted BLAKE2b key), kept so older readers can be served and tested.
Result<std::string, PairingError> seal_backup_v1(const stores::OwnIdentity& identity,
                                                 const std::array<std::uint8_t, 32>& secret_key,
                                                 const std::vector<stores::StoredPeer>& peers,
                                                 std::string_view passphrase, std::string created_at);

// Decrypts and reads an envelope of either form (Internal errors, checked in order: empty
// passphrase, envelope parse, schema, kdf (strong form), nonce, ciphertext, decryption,
// payload parse).
Result<BackupPayload, PairingError> open_backup(std::string_view envelope_json, std::string_view passphrase);

// What an opened payload must satisfy before it may replace the own identity: a 32-byte
// public key, a 32-byte secret key whose X25519 public key it is, and every peer's id the
// hex of its 32-byte static key. The error is a plain text starting "backup rejected: ".
Result<void, std::string> check_backup_payload(const BackupPayload& payload);

}  // namespace yol::identity
