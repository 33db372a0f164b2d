// The discovery report writer: holds the values of the report that tells a
// deployment tool what this component would do, and writes the file.
#pragma once

#include <cstdint>
#include <string>

namespace qxsrv {

class TarnelComponent;

inline constexpr const char* kDefaultDiscoveryFile = "CP099999_disc.xml";

// Makes a text safe for an XML attribute value: the five special characters
// and tab, line feed and carriage return as references; characters XML does
// not allow and bytes that are not UTF-8 replaced by U+FFFD.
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

  // Until a report has been written, discovery counts as failed: a run that
  // never got that far (initialization threw) must not report success.
  bool failed = true;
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
