#include "platform/pci.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/platform.h"

namespace platform {

namespace {

constexpr const char* kDefaultPciRoot = "/sys/bus/pci/devices";

// Reads a sysfs id file ("0x1234\n"); 0 when it does not hold one.
uint16_t ReadId(const std::string& path) {
  // sysfs attributes report a size of a whole page and deliver a few bytes,
  // so read to the end instead of trusting the size.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return 0;
  char buffer[16];
  size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
  if (n == 0 || n == sizeof buffer) return 0;
  std::string text(buffer, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() < 3 || text.size() > 6 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str() + 2, &end, 16);
  if (end == nullptr || *end != '\0' || value > 0xFFFF) return 0;
  return static_cast<uint16_t>(value);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `min` to `max` hex digits at `pos`, moving `pos` past them.
bool ReadHex(const std::string& text, size_t& pos, size_t min, size_t max, uint32_t& value) {
  value = 0;
  size_t count = 0;
  while (pos < text.size() && count < max && HexDigit(text[pos]) >= 0) {
    value = (value << 4) | static_cast<uint32_t>(HexDigit(text[pos]));
    ++pos;
    ++count;
  }
  return count >= min && (pos >= text.size() || HexDigit(text[pos]) < 0);
}

bool ReadChar(const std::string& text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// "DDDD:BB:DD.F": a domain of four to eight hex digits (more than four on
// servers with many PCI segments), two for the bus, two for the device (at
// most 0x1f) and one for the function (at most 7).
bool ParseLocation(const std::string& name, PciFunction& f) {
  size_t pos = 0;
  uint32_t domain = 0, bus = 0, device = 0, function = 0;
  if (!ReadHex(name, pos, 4, 8, domain) || !ReadChar(name, pos, ':') || !ReadHex(name, pos, 2, 2, bus) ||
      !ReadChar(name, pos, ':') || !ReadHex(name, pos, 2, 2, device) || !ReadChar(name, pos, '.') ||
      !ReadHex(name, pos, 1, 1, function) || pos != name.size()) {
    return false;
  }
  if (device > 0x1F || function > 7) return false;
  f.domain = domain;
  f.bus = static_cast<uint8_t>(bus);
  f.device = static_cast<uint8_t>(device);
  f.function = static_cast<uint8_t>(function);
  return true;
}

}  // namespace

std::vector<PciFunction> ListPciFunctions() {
  std::string root = GetEnv("QUILLON_PCI_ROOT").value_or(kDefaultPciRoot);
  std::vector<PciFunction> functions;
  for (const auto& entry : ListDirectory(root, "*")) {
    PciFunction f;
    f.name = entry.name;
    if (!ParseLocation(entry.name, f)) continue;
    std::string dir = JoinPath(root, entry.name);
    f.vendorId = ReadId(JoinPath(dir, "vendor"));
    f.deviceId = ReadId(JoinPath(dir, "device"));
    f.subsystemVendorId = ReadId(JoinPath(dir, "subsystem_vendor"));
    f.subsystemId = ReadId(JoinPath(dir, "subsystem_device"));
    functions.push_back(std::move(f));
  }
  return functions;
}

}  // namespace platform
