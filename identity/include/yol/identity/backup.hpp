// The identity backup: the own identity (secret included) and every paired peer,
// encrypted under a passphrase into a small JSON document the user keeps as a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "yol/base/error.hpp"
#include "yol/stores/peer_store.hpp"
#include "yol/base/result.hpp"

namespace yol::identity {

inline constexpr std::string_view kBackupSchema = "YOL-IDENTITY-BACKUP-V1";  // also the associated data
inline constexpr std::string_view kBackupKeyLabel = "YOL-IDENTITY-BACKUP-V1-KDF:";
inline constexpr std::string_view kBackupAppVersion = "0.29.0";
inline constexpr std::size_t MIN_BACKUP_PASSPHRASE_CHARS = 12;  // Unicode code points

// BLAKE2b-256 of the label followed by the passphrase's bytes. The caller wipes the key.
std::array<std::uint8_t, 32> derive_backup_key(std::string_view passphrase);

// The number of code points of a UTF-8 text.
std::size_t count_code_points(std::string_view utf8);

struct BackupEnvelope {
    std::string schema{kBackupSchema};
    std::string created_at;
    std::string app_version{kBackupAppVersion};
    std::string nonce;       // base64url, 24 bytes
    std::string ciphertext;  // base64url, payload followed by the tag

    // Two-space indented, no final line break.
    std::string render() const;
    // All five members required; repeated members refused. The error is the reader's text.
    static Result<BackupEnvelope, std::string> parse(std::string_view text);
};

struct BackupPayload {
    stores::OwnIdentity own_identity;  // `secret` always filled when written
    std::vector<stores::StoredPeer> peers;

    // Compact: {"schema":"YOL-PEER-STORE-V1","own_identity":{…},"peers":[…]}.
    std::string render() const;
    static Result<BackupPayload, std::string> parse(std::string_view text);
};

// Export from the decoded identity: `identity` as stored, `secret_key` its decoded secret,
// `peers` the store's peers, `created_at` the envelope's time. Returns the envelope text.
// Errors (Internal): passphrase length, empty secret, JSON and cipher failures.
Result<std::string, PairingError> seal_backup(const stores::OwnIdentity& identity, const std::array<std::uint8_t, 32>& secret_key,
                                              const std::vector<stores::StoredPeer>& peers, std::string_view passphrase,
                                              std::string created_at);

// Decrypts and reads an envelope (Internal errors, checked in order: empty passphrase,
// envelope parse, schema, nonce, ciphertext, decryption, payload parse).
Result<BackupPayload, PairingError> open_backup(std::string_view envelope_json, std::string_view passphrase);

}  // namespace yol::identity
