// The base of an installable component as the host sees it: name, versions,
// install state and message, capability flags, switch parsing, the component
// description file, property requests and the installation thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quillon/plugin.h"

namespace qxsrv {

class ComponentXML;
class SelfDiscovery;
class TarnelComponent;

// The install-state record as GetInstallState fills it.
struct InstallStateRecord {
  uint32_t state = QARSTATE_UNKNOWN;
  std::string message;
};

// Handed to the installation thread; lives on the stack of Install for the
// whole installation. The worker writes message and result and sets done
// last; the host thread reads them only after it has seen done.
struct InstallContext {
  TarnelComponent* component = nullptr;
  bool silent = false;
  QuillonCallback callback = nullptr;
  std::string message;
  // A constant text reported instead of message when set: where memory has
  // run out, a message must be given without allocating.
  const char* fixedMessage = nullptr;
  uint32_t option = 0;
  void* context = nullptr;
  uint32_t result = 0;
  std::atomic<bool> done{false};
};

inline constexpr const char* kMessageIncomplete = "The component is incomplete or damaged.";
inline constexpr const char* kMessageInternalError = "Internal component error!";
inline constexpr const char* kMessageNoDiscovery = "This component does not support discovery!";
inline constexpr const char* kMessageDiscoveryFailed = "Discovery failed!";
inline constexpr const char* kMessageDiscoveryComplete = "Discovery complete.";
inline constexpr const char* kMessageFatalException = "Fatal exception in installation thread!";
inline constexpr const char* kMessageThreadFailed = "Unable to start the installation thread!";

// Shown in place of a secret command-line value.
inline constexpr const char* kMaskedValue = "XXXXXXXX";

// Code reported for a failed allocation on the installation thread.
inline constexpr unsigned long kExceptionNoMemory = 0xC0000017ul;
// Code reported for any other exception caught on the installation thread.
inline constexpr unsigned long kExceptionCpp = 0xE06D7363ul;

// Name of an install state for the log ("QARSTATE_UNKNOWN" for 0 and > 8).
const char* InstallStateName(uint32_t state);

class TarnelComponent {
 public:
  TarnelComponent();
  virtual ~TarnelComponent();
  TarnelComponent(const TarnelComponent&) = delete;
  TarnelComponent& operator=(const TarnelComponent&) = delete;

  virtual void ParseCmdLine(int argc, char** argv);
  virtual void Initialize();
  virtual void RunDiscovery();
  virtual bool GetProperty(uint32_t id, void* buffer, uint32_t size, void* extra);
  virtual uint32_t Install(bool silent, QuillonCallback callback, quillon_char* message,
                           uint32_t option, void* context);
  virtual void InstallComplete(bool silent, uint32_t result);
  virtual bool ParseSwitch(const std::string& name, int* index, int* argc, char*** argv);
  virtual bool UpdateDiscoveryData();
  virtual void SetInstallNotAllowed();
  virtual void SetInstallState(uint32_t state);
  virtual bool GetInstallState(InstallStateRecord* record);
  virtual bool IsInstallAllowed();
  virtual void InstallWorker(InstallContext* context);
  virtual void SetError(const std::string& text);
  virtual std::string GetError();

  // True for switches whose value is a secret; the command-line log shows
  // such values masked.
  virtual bool IsSecretSwitch(const std::string& name) const;
  // True for the names of the switches the component knows (compared without
  // regard to case, without the prefix).
  virtual bool IsKnownSwitch(const std::string& name) const;

  // The value that follows the switch at *index, if there is one: the next
  // argument as it stands, unless it names a known switch (IsKnownSwitch,
  // after its '/', '-' or '--'; an absolute path never does). On success
  // *index advances to it.
  std::optional<std::string> NextArgumentValue(int* index, int argc, char** argv) const;
  // The same, pointing into argv instead of copying (for secrets).
  const char* NextArgumentText(int* index, int argc, char** argv) const;

  // Runs the component's worker on the calling thread and catches everything.
  static void InstallThread(InstallContext* context);

  const std::string& Name() const { return name; }
  const std::string& Description() const { return description; }
  const std::string& VersionCurrent() const { return versionCurrent; }
  const std::string& VersionNew() const { return versionNew; }
  uint32_t CurrentInstallState() const { return installState; }
  bool DiscoveryRequested() const { return discoveryRequested; }
  SelfDiscovery* Discovery() const { return discovery; }
  ComponentXML* Xml() const { return componentXml.get(); }

 protected:
  // Product name of the server from SMBIOS, for the log; empty when unknown.
  static std::string SystemProductName();

  std::string name = "(Name)";
  std::string description = "(Description)";
  std::string versionCurrent = "Unknown";
  std::string versionNew = "Unknown";
  bool supportSilentInstall = true;
  bool supportSilentUpdate = true;
  bool supportDowngrade = true;
  bool tpmEnabled = false;
  bool discoveryRequested = false;
  uint32_t installState = QARSTATE_UNKNOWN;
  SelfDiscovery* discovery = nullptr;  // not owned; null: no discovery support
  std::unique_ptr<ComponentXML> componentXml;
  bool commandLineError = false;
  bool initFailed = false;
  std::string error;
};

}  // namespace qxsrv
