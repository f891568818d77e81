// The relay's static X25519 key on disk: 64 lower-case hex digits of the secret key and a
// line break, in a file readable by its owner only.
#pragma once

#include <filesystem>
#include <string>

#include "yol/base/keys.hpp"
#include "yol/base/result.hpp"

namespace yol::relay::server {

// Generates a key pair and writes it to a new file (mode 0600); an existing file is never
// replaced. Returns the key pair.
yol::Result<yol::KeyPair, std::string> create_key_file(const std::filesystem::path& path);

// Reads the secret key and derives the public half.
yol::Result<yol::KeyPair, std::string> load_key_file(const std::filesystem::path& path);

}  // namespace yol::relay::server
