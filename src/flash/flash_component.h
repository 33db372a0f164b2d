// The engine's one concrete component: finds the firmware the server runs,
// judges the packages beside the host, and updates the firmware through the
// management processor.
#pragma once

#include <cstdint>
#include <string>

#include "chif/chif.h"
#include "component/self_discovery.h"
#include "component/tarnel_component.h"
#include "images/fw_image_list.h"
#include "mp/fw_inventory.h"
#include "mp/vuza.h"

// Messages of the set-up, in the system's own words.
inline constexpr const char* kMsgBothCredentials = "Both user name and password must be provided.";
inline constexpr const char* kMsgNoInventory = "Unable to collect firmware inventory.";
inline constexpr const char* kMsgNoFirmware = "This component does not contain firmware for this system.";
inline constexpr const char* kMsgDriverNotLoaded = "Channel Interface driver is not loaded.";
inline constexpr const char* kMsgDeviceNotFound = "Management device not found.";
inline constexpr const char* kMsgNoCommunication = "Unable to communicate with management device.";
inline constexpr const char* kMsgCredentialsRejected = "The management processor rejected the provided credentials.";
inline constexpr const char* kMsgChannelInitFailed = "Unable to initialize the Channel Interface.";
inline constexpr const char* kMsgSilentNeedsCredentials =
    "Management processor credentials are required, but weren't provided on command line. Can't prompt for "
    "credentials because component is running in silent mode.";
inline constexpr const char* kMsgCanceled = "Installation canceled by user.";
inline constexpr const char* kMsgPromptTitle =
    "Management processor credentials are required to update server firmware.";
inline constexpr const char* kMsgPromptUnreachable = "Unable to communicate with the management processor.";

// Messages of the installation.
inline constexpr const char* kMsgMissingRestTool = "Tarnel Component error: Missing REST Tool";
inline constexpr const char* kMsgQueueFailed = "Unable to add package to installation queue!";
inline constexpr const char* kMsgAppliedAtReboot =
    "The update will be applied during the next reboot.  Review the Kestrelog to determine if the update was "
    "successful.";
inline constexpr const char* kMsgPowerCycle =
    "The update will not take effect until the next reboot.  The reboot will take approximately one minute longer "
    "than usual.  The management controller will also be reset.";
inline constexpr const char* kMsgRebootTooLong = "The management controller took too long to reboot.";

// The REST tool that puts a side-car package into the management processor's
// installation queue; it lies beside the host program.
// The REST tool beside the host ("vexrest.exe" on Windows).
inline constexpr const char* kRestToolName = "vexrest";

class FlashComponent : public qxsrv::TarnelComponent {
 public:
  // Bits of ioFlags.
  static constexpr uint32_t kIoDevices = 4;
  static constexpr uint32_t kIoChannels = 8;

  FlashComponent();
  ~FlashComponent() override;

  void ParseCmdLine(int argc, char** argv) override;
  void Initialize() override;
  bool ParseSwitch(const std::string& name, int* index, int* argc, char*** argv) override;
  bool UpdateDiscoveryData() override;
  bool IsSecretSwitch(const std::string& name) const override;
  bool IsKnownSwitch(const std::string& name) const override;
  void InstallWorker(qxsrv::InstallContext* context) override;

  const CHIF_CREDENTIALS& Credentials() const { return credentials; }
  bool Silent() const { return silent; }
  const qxsrv::SelfDiscovery& DiscoveryWriter() const { return discoveryWriter; }
  const FwImageList& Images() const { return images; }

 protected:
  bool InitializeIo();
  void TerminateIo();
  bool InitializeSecurity();
  bool PromptForCredentials();
  void ReopenChannel();
  bool ReportChannelError();
  void CloseChannel();
  // One image of the installation; false when the installation stops here.
  bool InstallImage(const FwImage& image, qxsrv::InstallContext* context, bool* needsReboot,
                    bool* needsPowerCycle, bool* queuedMessagePending);
  // Sets the install state and the current version from the image list
  // (CombinedInstallState, CurrentVersionText). False for an empty list,
  // which gives state 6 and its message.
  bool ApplyImageList();

  // Switch helpers: each error goes through SetError and marks the command line.
  void SwitchError(const std::string& text);
  bool TakeSecretValue(int* index, int argc, char** argv, char** field, const char* missingFormat,
                       const char* logText);

  uint32_t ioFlags = 0;
  bool silent = false;
  CHIF_CREDENTIALS credentials{};
  ChannelHolder channel;
  qxsrv::SelfDiscovery discoveryWriter;
  FwInventory inventory;
  FwImageList images;
};
