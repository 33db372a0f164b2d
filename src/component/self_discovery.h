// The discovery report writer: holds the values of the report that tells a
// deployment tool what this component would do, and writes the file.
#pragma once

#include <cstdint>
#include <string>

namespace qxsrv {

class TarnelComponent;

inline constexpr const char* kDefaultDiscoveryFile = "CP099999_disc.xml";

// Escapes the five XML special characters for an attribute value.
std::string EscapeXml(const std::string& value);

class SelfDiscovery {
 public:
  SelfDiscovery() = default;
  virtual ~SelfDiscovery() = default;
  SelfDiscovery(const SelfDiscovery&) = delete;
  SelfDiscovery& operator=(const SelfDiscovery&) = delete;

  // Always succeeds; kept as a step of its own for writers that need one.
  virtual bool Prepare(TarnelComponent* component);
  // Writes the report into fileName. False when the file cannot be written.
  virtual bool WriteDiscoveryXml(TarnelComponent* component);

  // Expands the report template with the writer's and the component's values.
  std::string RenderDiscoveryXml(TarnelComponent* component);

  bool failed = false;
  std::string fileName = kDefaultDiscoveryFile;
  std::string componentType;
  std::string takesEffect;
  std::string deviceId;
  std::string productId;
  std::string firmwareItemType;
  std::string firmwareItemId;
  uint32_t duration = 0;
};

}  // namespace qxsrv
