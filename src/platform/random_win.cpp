// Random bytes from the system's cryptographic provider.
// (Built only for Windows; the guard keeps a build that compiles every source
// file working.)
#ifdef _WIN32

#include "platform/win_text.h"

#include <bcrypt.h>

#include "platform/random.h"

namespace platform {

bool SystemRandom(uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    size_t left = length - done;
    ULONG piece = left > 0x40000000u ? 0x40000000u : static_cast<ULONG>(left);
    NTSTATUS status = BCryptGenRandom(nullptr, buffer + done, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return false;  // an NTSTATUS error
    done += piece;
  }
  return true;
}

}  // namespace platform

#endif  // _WIN32
