/*
 * Wipes the secret key on destruction with sodium_memzero, which compilers do not optimise away.
 */
#include "yol/base/keys.hpp"

#include <sodium.h>

namespace yol {

KeyPair::~KeyPair() { sodium_memzero(secret_key.data(), secret_key.size()); }

}  // namespace yol
