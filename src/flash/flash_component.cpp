/*
 * Drives firmware updates through the management processor's channel. ParseSwitch fills the
 * credentials from the command line and wipes secret values out of argv; ParseCmdLine then checks
 * that user and password come as a pair. Initialize opens device I/O and a status channel, sets up
 * channel security (prompting when allowed), collects the firmware inventory, loads the images
 * beside the host and derives the install state, current version and discovery data; any failure
 * there marks installation as not allowed. InstallWorker runs on the installation thread, flashes
 * each image in order, queues side-car packages through the REST tool and folds reboot needs into
 * the result.
 */
#include "flash/flash_component.h"

#include <cstdio>
#include <cstring>

#include "component/component_xml.h"
#include "flash/firmware_types.h"
#include "flash/host_progress.h"
#include "flash/progress_flasher.h"
#include "images/fw_version.h"
#include "mp/flasher.h"
#include "mp/presence.h"
#include "mp/queries.h"
#include "platform/platform.h"
#include "platform/credentials_prompt.h"
#include "support/bytes.h"
#include "support/debug_log.h"
#include "support/text.h"
#include "support/tool_runner.h"
#include "support/win32_status.h"

namespace {

// What a credential value's slot in the argument vector reads after parsing.
char g_maskedArgument[] = "XXXXXXXX";

// Formats into a fixed 1024-byte buffer; snprintf truncates longer text instead of overrunning.
std::string Format(const char* format, const std::string& value) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, format, value.c_str());
  return buffer;
}

// Case-insensitive membership test of a switch name against a list of names.
bool SwitchIs(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (EqualsNoCase(name, n)) return true;
  }
  return false;
}

}  // namespace

FlashComponent::FlashComponent() {
  // discovery is not owned; pointing it at the member writer makes the base report this
  // component's discovery data, and the destructor nulls it again.
  discovery = &discoveryWriter;
  DEBUG_LOG(6, "FlashComponent::FlashComponent()\n");
}

FlashComponent::~FlashComponent() {
  // Order: TerminateIo closes the channel and ends only the subsystems recorded in ioFlags; then
  // credentials, images and inventory are released. The last CloseChannel finds the handle already
  // null and does nothing.
  DEBUG_LOG(6, "FlashComponent::~FlashComponent()\n");
  TerminateIo();
  ChifFreeLoadedCredentials(&credentials);
  images.images.clear();
  inventory = FwInventory{};
  discovery = nullptr;
  CloseChannel();
}

// ---- Command line ------------------------------------------------------------------

bool FlashComponent::IsSecretSwitch(const std::string& name) const {
  // Exactly the switches whose values TakeSecretValue stores as passwords, so the command-line log
  // masks them.
  return SwitchIs(name, {"P", "BMCPW", "VEXPW"});
}

bool FlashComponent::IsKnownSwitch(const std::string& name) const {
  // Unmatched names fall through to the base list, so the base's own switches stay known.
  return SwitchIs(name, {"S", "SILENT", "U", "BMCUSER", "VEXUSER", "P", "BMCPW", "VEXPW", "C", "BMCCRED",
                         "VEXCRED", "CREDFMT", "BMCCREDFMT", "VEXCREDFMT", "ENC", "NOSEC"}) ||
         TarnelComponent::IsKnownSwitch(name);
}

// commandLineError makes ParseCmdLine skip the credential checks and Initialize refuse
// installation.
void FlashComponent::SwitchError(const std::string& text) {
  SetError(text);
  commandLineError = true;
}

bool FlashComponent::TakeSecretValue(int* index, int argc, char** argv, char** field, const char* missingFormat,
                                     const char* logText) {
  // Copied before NextArgumentText advances *index, so the message names the switch as typed, e.g.
  // "Missing password after -bmcpw switch".
  std::string typed = argv[*index];
  // Read in place: no copy of the secret is made here.
  const char* value = NextArgumentText(index, argc, argv);
  if (value == nullptr) {
    SwitchError(Format(missingFormat, typed));
    // Returns true in every case, since the switch itself was consumed; a missing value shows only
    // through SwitchError.
    return true;
  }
  ChifCredentialsSetString(field, value);
  if (logText != nullptr) {
    DEBUG_LOG(10, "FlashComponent::ParseCmdLine: %s\n", logText);
  } else {
    // With no logText, the value itself is logged; the -U family relies on this to log the user
    // name.
    DEBUG_LOG(10, "FlashComponent::ParseCmdLine: User name = %s\n", value);
  }
  // The value no longer stays readable in the argument vector.
  SecureWipe(argv[*index], std::strlen(argv[*index]));
  argv[*index] = g_maskedArgument;
  return true;
}

bool FlashComponent::ParseSwitch(const std::string& switchName, int* index, int* argc, char*** argv) {
  // A null argc counts as zero arguments. A null argv or index returns false, which means the
  // switch was not handled.
  int count = argc ? *argc : 0;
  char** args = argv ? *argv : nullptr;
  if (args == nullptr || index == nullptr) return false;

  if (SwitchIs(switchName, {"S", "SILENT"})) {
    DEBUG_LOG(10, "FlashComponent::ParseCmdLine: Silent mode\n");
    silent = true;
    return true;
  }
  if (SwitchIs(switchName, {"U", "BMCUSER", "VEXUSER"})) {
    return TakeSecretValue(index, count, args, &credentials.pszUserName, "Missing user name after %s switch",
                           nullptr);
  }
  if (SwitchIs(switchName, {"P", "BMCPW", "VEXPW"})) {
    return TakeSecretValue(index, count, args, &credentials.pszPassword, "Missing password after %s switch",
                           "Password = (hidden)");
  }
  if (SwitchIs(switchName, {"C", "BMCCRED", "VEXCRED"})) {
    std::string typed = args[*index];
    // The credentials file path is copied and left in argv, unlike the secret values.
    auto path = NextArgumentValue(index, count, args);
    if (!path) {
      SwitchError(Format("Missing filename after %s switch", typed));
      return true;
    }
    DEBUG_LOG(10, "FlashComponent::ParseCmdLine: Credential file = %s\n", path->c_str());
    if (ChifLoadCredentialsFromFile(&credentials, path->c_str()) != 0) {
      // A file that fails to load is still reported as consumed; the error goes through
      // SwitchError.
      SwitchError(Format("Invalid credentials file: %s", *path));
    }
    return true;
  }
  // "plain" and "encoded" are accepted in any case; any other value is an error and leaves the
  // type unchanged.
  if (SwitchIs(switchName, {"CREDFMT", "BMCCREDFMT", "VEXCREDFMT"})) {
    std::string typed = args[*index];
    auto format = NextArgumentValue(index, count, args);
    if (!format) {
      SwitchError(Format("Missing format after %s switch", typed));
      return true;
    }
    DEBUG_LOG(10, "FlashComponent::ParseCmdLine: Credential format = %s\n", format->c_str());
    if (EqualsNoCase(*format, "plain")) {
      credentials.credentialType = CHIF_CRED_PLAIN;
    } else if (EqualsNoCase(*format, "encoded")) {
      credentials.credentialType = CHIF_CRED_ENCODED;
    } else {
      SwitchError(Format("Invalid credential format: %s", *format));
    }
    return true;
  }
  if (SwitchIs(switchName, {"ENC"})) {
    DEBUG_LOG(10, "FlashComponent::ParseCmdLine: Credential format = %s\n", "encoded");
    credentials.credentialType = CHIF_CRED_ENCODED;
    return true;
  }
  // CHIF_CRED_NONE makes InitializeSecurity disable channel security.
  if (SwitchIs(switchName, {"NOSEC"})) {
    DEBUG_LOG(10, "FlashComponent::ParseCmdLine: VUZA Security disabled\n");
    credentials.credentialType = CHIF_CRED_NONE;
    return true;
  }
  return TarnelComponent::ParseSwitch(switchName, index, argc, argv);
}

void FlashComponent::ParseCmdLine(int argc, char** argv) {
  TarnelComponent::ParseCmdLine(argc, argv);
  if (commandLineError) return;
  bool haveUser = credentials.pszUserName != nullptr;
  bool havePassword = credentials.pszPassword != nullptr;
  if (credentials.credentialType == CHIF_CRED_DEFAULT && (haveUser || havePassword)) {
    credentials.credentialType = CHIF_CRED_PLAIN;
  }
  if ((credentials.credentialType == CHIF_CRED_PLAIN || credentials.credentialType == CHIF_CRED_ENCODED) &&
      (!haveUser || !havePassword)) {
    SwitchError(kMsgBothCredentials);
  }
}

// ---- Set-up --------------------------------------------------------------------------

void FlashComponent::Initialize() {
  // The base runs first; its failure or a bad command line stops set-up before any device is
  // touched.
  TarnelComponent::Initialize();
  if (commandLineError || initFailed) {
    SetInstallNotAllowed();
    return;
  }
  DEBUG_LOG(6, "FlashComponent::Initialize()\n");
  if (!InitializeIo()) {
    DEBUG_LOG(2, "FlashComponent::Initialize: I/O initialization failed\n");
    SetInstallNotAllowed();
    return;
  }
  if (!InitializeSecurity()) {
    DEBUG_LOG(2, "FlashComponent::Initialize: Security initialization failed\n");
    SetInstallNotAllowed();
    return;
  }
  inventory = FwInventory{};
  // The Quillon inventory is tried first, and the generic collection only when it fails; if both
  // fail, installation is not allowed.
  if (!inventory.CollectQuillonInventory(&channel) && !inventory.Collect(&channel)) {
    SetError(kMsgNoInventory);
    SetInstallNotAllowed();
    return;
  }
  LoadDirectory(images, inventory);
  // Decisions are emitted before the list is checked, so the host sees them even when no image
  // applies.
  for (const FwPackageDecision& decision : images.decisions) hostprogress::EmitDecision(decision);
  // An empty list stops here, so the discovery data is not updated.
  if (!ApplyImageList()) return;
  UpdateDiscoveryData();
}

bool FlashComponent::ApplyImageList() {
  if (images.images.empty()) {
    // The install state is still set for an empty list, so the host sees why nothing will be
    // installed.
    SetError(kMsgNoFirmware);
    SetInstallState(CombinedInstallState(images));
    return false;
  }
  tpmEnabled = false;
  SetInstallState(CombinedInstallState(images));
  versionCurrent = CurrentVersionText(images);
  if (images.loadedCount == 1) {
    DEBUG_LOG(8, "FlashComponent::Initialize: Current version = %s\n", versionCurrent.c_str());
  }
  return true;
}

void FlashComponent::CloseChannel() {
  if (channel.handle != nullptr) {
    // lastStatus keeps the close result; nulling the handle makes a second call do nothing.
    channel.lastStatus = ChifClose(channel.handle);
    channel.handle = nullptr;
  }
}

bool FlashComponent::InitializeIo() {
  DEBUG_LOG(6, "FlashComponent::InitializeIo()\n");
  DevIoInitialize();
  // Each flag is set right after its subsystem starts, so TerminateIo undoes only what was begun.
  ioFlags |= kIoDevices;
  ChifInitialize();
  ioFlags |= kIoChannels;
  // A leftover handle is closed before the new status channel is created.
  if (channel.handle != nullptr) {
    CloseChannel();
  } else {
    channel.lastStatus = 0;
  }
  channel.lastStatus = ChifCreate(&channel.handle, CHIF_TYPE_STATUS);
  if (channel.handle != nullptr && channel.lastStatus == 0) {
    // Asked for its side effect: it fixes the processor generation.
    Vex::GetFirmwareVersion(&channel, nullptr, nullptr, nullptr, nullptr);
  }
  // On failure the channel is closed and the error text is already set by ReportChannelError.
  if (!ReportChannelError()) {
    CloseChannel();
    return false;
  }
  return true;
}

bool FlashComponent::ReportChannelError() {
  // Only ERROR_SUCCESS returns true. For a missing file, the message depends on whether the
  // management device itself is present: if present, the driver is reported as not loaded;
  // otherwise, the device is reported as not found.
  switch (channel.lastStatus) {
    case win32::ERROR_SUCCESS:
      return true;
    case win32::ERROR_FILE_NOT_FOUND:
      SetError(Vex::IsManagementDevicePresent() ? kMsgDriverNotLoaded : kMsgDeviceNotFound);
      return false;
    // A read that sees no reply within its wait ends in 232, a reset that
    // never gets through in 121: both mean the processor does not answer.
    case win32::ERROR_SEM_TIMEOUT:
    case win32::ERROR_NO_DATA:
    case win32::ERROR_BROKEN_PIPE:
      SetError(kMsgNoCommunication);
      return false;
    case win32::ERROR_ACCESS_DENIED:
      SetError(kMsgCredentialsRejected);
      return false;
    default:
      SetError(kMsgChannelInitFailed);
      return false;
  }
}

void FlashComponent::ReopenChannel() {
  CloseChannel();
  channel.lastStatus = ChifCreate(&channel.handle, CHIF_TYPE_COMMAND);
}

bool FlashComponent::InitializeSecurity() {
  // Security is disabled and treated as success for NONE credentials, when the generation cannot
  // be read, or when it is below 5. A cached 0 triggers a live query.
  if (credentials.credentialType == CHIF_CRED_NONE) {
    ChifSec_Disable();
    return true;
  }
  uint32_t generation = VUZA::CachedGeneration();
  if (generation == 0 && !Vex::GetFirmwareVersion(&channel, nullptr, nullptr, &generation, nullptr)) {
    ChifSec_Disable();
    return true;
  }
  if (generation < 5) {
    ChifSec_Disable();
    return true;
  }
  // When security mode is none, the status channel stays open as it is.
  if (ChifSec_GetMode() == CHIF_SEC_MODE_NONE) return true;

  DEBUG_LOG(6, "FlashComponent::InitializeSecurity()\n");
  // The status channel is closed before credentials are applied; a command channel replaces it
  // afterwards.
  CloseChannel();
  if (ChifUseCredentials(&credentials) != win32::ERROR_SUCCESS) {
    SetError(kMsgChannelInitFailed);
    return false;
  }
  uint32_t result = ChifVerifyCredentials();
  // Access denied fails at once for credentials given explicitly. With default credentials it
  // prompts, unless in silent mode. Any other verification result goes on to reopen the channel,
  // where ReportChannelError judges the outcome.
  if (result == win32::ERROR_ACCESS_DENIED) {
    if (credentials.credentialType != CHIF_CRED_DEFAULT) {
      SetError(kMsgCredentialsRejected);
      return false;
    }
    if (silent) {
      SetError(kMsgSilentNeedsCredentials);
      return false;
    }
    if (PromptForCredentials()) {
      ReopenChannel();
      return ReportChannelError();
    }
    SetError(kMsgCanceled);
    return false;
  }
  ReopenChannel();
  return ReportChannelError();
}

// Asks the user for credentials until the processor accepts them or the
// user gives up. No one to ask counts as Cancel.
bool FlashComponent::PromptForCredentials() {
  DEBUG_LOG(10, "FlashComponent::PromptForCredentials: Displaying dialog box\n");
  constexpr int kLogIn = 1;
  constexpr int kCancel = 2;
  bool loggedIn = platform::PromptForLogin(
      kMsgPromptTitle, [this](const std::string& user, const std::string& password) -> std::string {
        ChifFreeLoadedCredentials(&credentials);
        credentials.credentialType = CHIF_CRED_PLAIN;
        ChifCredentialsSetString(&credentials.pszUserName, user.c_str());
        ChifCredentialsSetString(&credentials.pszPassword, password.c_str());
        uint32_t result = ChifUseCredentials(&credentials);
        if (result == win32::ERROR_SUCCESS) result = ChifVerifyCredentials();
        if (result == win32::ERROR_SUCCESS) return std::string();
        return result == win32::ERROR_ACCESS_DENIED ? kMsgCredentialsRejected : kMsgPromptUnreachable;
      });
  // The two codes only feed the log line.
  int dialogResult = loggedIn ? kLogIn : kCancel;
  DEBUG_LOG(10, "FlashComponent::PromptForCredentials: Dialog result = %d\n", dialogResult);
  return dialogResult == kLogIn;
}

void FlashComponent::TerminateIo() {
  DEBUG_LOG(6, "FlashComponent::TerminateIo()\n");
  CloseChannel();
  if (ioFlags & kIoChannels) ChifTerminate();
  if (ioFlags & kIoDevices) DevIoTerminate();
  // Cleared so a second call, e.g. from the destructor, ends nothing twice.
  ioFlags = 0;
}

// ---- Installation -----------------------------------------------------------------

namespace {

// Bits of a package's update flags.
constexpr uint32_t kUpdateProcessorRestarts = 1;
constexpr uint32_t kUpdateNeedsReboot = 2;
// InstallImage treats this bit exactly like kUpdateNeedsReboot.
constexpr uint32_t kUpdateNeedsRebootToo = 4;
constexpr uint32_t kUpdateNeedsPowerCycle = 8;

// Flash time limits of an image that brings none of its own, in seconds.
constexpr int32_t kDefaultStallTimeout = 300;
constexpr int32_t kDefaultFlashTimeout = 1800;
// Dispatch option that hands the package to the installation queue.
constexpr uint32_t kDispatchQueuePackage = 21;

// Install results.
constexpr uint32_t kResultFailed = 0;
constexpr uint32_t kResultSuccess = 1;
constexpr uint32_t kResultRebootNeeded = 2;

// kFwTimeoutNotSet selects the fallback; any other value is cast to signed seconds.
int32_t FlashLimit(uint32_t imageValue, int32_t fallback) {
  return imageValue == kFwTimeoutNotSet ? fallback : static_cast<int32_t>(imageValue);
}

// The file name part of a path.
std::string BaseName(const std::string& path) { return platform::BaseName(path); }

// Joins with single spaces, for the log only; arguments that contain spaces are not quoted there.
std::string JoinArguments(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

}  // namespace

void FlashComponent::InstallWorker(qxsrv::InstallContext* context) {
  DEBUG_LOG(6, "FlashComponent::InstallWorker: Entry\n");
  bool needsReboot = false;
  bool needsPowerCycle = false;
  bool queuedMessagePending = false;
  // The result is preset to failed, so stopping at any image leaves it failed. Images go in list
  // order, and later images are not tried after a failure. Any image needing a reboot or power
  // cycle makes the result 2.
  context->result = kResultFailed;
  bool ok = true;
  for (const auto& image : images.images) {
    if (!InstallImage(*image, context, &needsReboot, &needsPowerCycle, &queuedMessagePending)) {
      ok = false;
      break;
    }
  }
  if (ok) context->result = (needsReboot || needsPowerCycle) ? kResultRebootNeeded : kResultSuccess;
  DEBUG_LOG(6, "FlashComponent::InstallWorker: Exit (Result = %lu)\n", static_cast<unsigned long>(context->result));
}

bool FlashComponent::InstallImage(const FwImage& image, qxsrv::InstallContext* context, bool* needsReboot,
                                  bool* needsPowerCycle, bool* queuedMessagePending) {
  DEBUG_LOG(6, "FlashComponent::InstallWorker: Flashing %s\n", image.imageFilePath.c_str());
  // ImageNumber and the list size give the progress position, e.g. image 2 of 3.
  ProgressFlasher flasher(ImageNumber(images, image), static_cast<uint32_t>(images.images.size()),
                          image.imageFilePath, static_cast<uint64_t>(image.size));
  flasher.channel = &channel;
  flasher.stallTimeout = FlashLimit(image.stallTimeout, kDefaultStallTimeout);
  flasher.flashTimeout = FlashLimit(image.flashTimeout, kDefaultFlashTimeout);
  flasher.dispatchOption = 0;
  flasher.dispatchText = nullptr;

  // A side-car package also goes into the installation queue, through the
  // REST tool beside the host. Without the tool it is not flashed at all.
  const bool typeC = !image.signatureFilePath.empty();
  std::string toolPath;
  std::string packageName;
  if (typeC) {
    std::string directory = platform::ExecutableDirectory();
    toolPath = directory.empty() ? std::string() : platform::JoinPath(directory, platform::ExecutableFileName(kRestToolName));
    auto attributes = platform::GetFileAttributes(toolPath);
    // The tool must exist and not be a directory. This is checked before flashing, so a missing
    // tool leaves the image untouched.
    if (toolPath.empty() || !attributes || attributes->directory) {
      DEBUG_LOG(2, "FlashComponent::InstallWorker: Need REST Tool for Type C package!\n");
      std::printf("FlashComponent::InstallWorker: Need REST Tool for Type C package!\n");
      std::fflush(stdout);
      context->message = kMsgMissingRestTool;
      return false;
    }
    packageName = BaseName(image.imageFilePath);
    // Points into packageName, which outlives FlashImage because both live until this function
    // returns.
    flasher.dispatchText = packageName.c_str();
    flasher.dispatchOption = kDispatchQueuePackage;
    *queuedMessagePending = true;
  }

  if (!flasher.FlashImage(image.data, static_cast<uint32_t>(image.size))) {
    DEBUG_LOG(2, "FlashComponent::InstallWorker: FlashImage failed\n");
    // A null lastError leaves an empty message.
    context->message = flasher.lastError != nullptr ? flasher.lastError : "";
    return false;
  }
  DEBUG_LOG(8, "FlashComponent::InstallWorker: FlashImage succeeded\n");

  if (typeC) {
    DEBUG_LOG(8, "FlashComponent::InstallWorker: Adding package to installation queue\n");
    // The package name comes from a file name in the host's folder: it is
    // handed over as one argument and never read by a command interpreter.
    std::vector<std::string> command = {toolPath, "--nocache", "taskqueue", "create", packageName};
    DEBUG_LOG(10, "FlashComponent::InstallWorker: Command = %s\n", JoinArguments(command).c_str());
    // The tool's output goes to a temporary file that is copied into the log; a nonzero return
    // code fails the image.
    std::string outputFile = MakeTempFileName();
    uint32_t rc = RunCommand(command, outputFile);
    LogToolOutput(outputFile);
    if (rc != 0) {
      DEBUG_LOG(2, "FlashComponent::InstallWorker: REST Tool failed (rc = %ld)\n", static_cast<long>(rc));
      context->message = kMsgQueueFailed;
      return false;
    }
    DEBUG_LOG(8, "FlashComponent::InstallWorker: Package added to queue\n");
  }

  uint32_t flags = GetUpdateFlags(image);
  // Within one image, the power-cycle message is set after the reboot one and replaces it.
  if (flags & (kUpdateNeedsRebootToo | kUpdateNeedsReboot)) {
    DEBUG_LOG(8, "FlashComponent::InstallWorker: NeedsReboot = TRUE\n");
    *needsReboot = true;
    if (*queuedMessagePending) {
      context->message = kMsgAppliedAtReboot;
      *queuedMessagePending = false;
    }
  }
  if (flags & kUpdateNeedsPowerCycle) {
    DEBUG_LOG(8, "FlashComponent::InstallWorker: NeedsPowerCycle = TRUE\n");
    *needsPowerCycle = true;
    context->message = kMsgPowerCycle;
  }
  // A processor restart is awaited before the next image; if it takes too long, the installation
  // fails.
  if (flags & kUpdateProcessorRestarts) {
    if (!Vex::WaitForRebootToComplete(&channel)) {
      DEBUG_LOG(2, "FlashComponent::InstallWorker: Wait for Vex reboot failed\n");
      context->message = kMsgRebootTooLong;
      return false;
    }
  }
  return true;
}

// ---- Discovery -------------------------------------------------------------------------

bool FlashComponent::UpdateDiscoveryData() {
  // Without a description file, key and path are empty, so the type is "Unknown" with 300 seconds.
  std::string keyName = componentXml ? componentXml->SoftwareKeyName() : std::string();
  std::string expectedPath = componentXml ? componentXml->SoftwareKeyExpectedPath() : std::string();
  FirmwareType type = ClassifyFirmware(keyName, expectedPath);
  discoveryWriter.deviceId = keyName;
  discoveryWriter.productId = type.displayName;
  discoveryWriter.duration = type.duration;
  // With no short name, firmwareItemType keeps its earlier value.
  if (type.shortName) discoveryWriter.firmwareItemType = *type.shortName;
  DEBUG_LOG(8, "FlashComponent::UpdateDiscoveryData: Firmware type = %s\n", discoveryWriter.productId.c_str());
  DEBUG_LOG(8, "FlashComponent::UpdateDiscoveryData: Firmware ID   = %s\n",
            discoveryWriter.firmwareItemType.c_str());
  return true;
}
