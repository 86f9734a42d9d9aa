/*
 * Implements Wipe by passing the buffer straight to libsodium's sodium_memzero.
 */
#include "security/secret_bytes.h"

#include <sodium.h>

namespace quillsafe::security {

void Wipe(void* data, std::size_t size) {
  sodium_memzero(data, size);
}

}  // namespace quillsafe::security
