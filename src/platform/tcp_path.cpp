// The "tcp:HOST:PORT" device paths of the virtual device transport, read the
// same way on every system.
#include <string>
#include <string_view>

#include "platform/device.h"

namespace platform {
namespace {

constexpr std::string_view kTcpPrefix = "tcp:";

}  // namespace

// With a path shorter than the prefix, compare uses only the characters that exist, so "tc" or ""
// does not match.
bool IsTcpDevicePath(const std::string& path) { return path.compare(0, kTcpPrefix.size(), kTcpPrefix) == 0; }

bool ParseLoopbackTcpPath(const std::string& path, bool* ipv6, uint16_t* port) {
  if (!IsTcpDevicePath(path)) return false;
  const std::string rest = path.substr(kTcpPrefix.size());
  // The last colon splits host from port, so "tcp:::1:8080" gives host "::1" and port "8080".
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = rest.substr(0, colon);
  const std::string digits = rest.substr(colon + 1);
  // At most five digits keeps the accumulated number far from overflow before the 1 to 65535 range
  // check.
  if (digits.empty() || digits.size() > 5) return false;
  unsigned long number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  if (number == 0 || number > 65535) return false;
  // Only loopback names are accepted, and ipv6 and port are written only when the whole path
  // parses.
  if (host == "127.0.0.1" || host == "localhost") {
    *ipv6 = false;
  } else if (host == "::1" || host == "[::1]") {
    *ipv6 = true;
  } else {
    return false;
  }
  *port = static_cast<uint16_t>(number);
  return true;
}

}  // namespace platform
