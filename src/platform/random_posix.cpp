// Random bytes from getrandom(2).
#include "platform/random.h"

#include <errno.h>
#include <sys/random.h>

namespace platform {

bool SystemRandom(uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    // getrandom may return fewer bytes than asked, so each pass asks only for what is still
    // missing; EINTR simply retries.
    ssize_t n = getrandom(buffer + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform
