/*
 * Gives a host-driven firmware component its base behaviour: command-line parsing with /d as the
 * only known switch, loading the description file, answering property queries by id into host
 * buffers, tracking an install state, and running an installation on a worker thread. ParseCmdLine
 * sets discoveryRequested and the report name; RunDiscovery then writes the report, and Install in
 * that mode only reports the outcome. A failed Initialize sets initFailed, which makes every later
 * SetInstallState store QARSTATE_INSTALLNOTALLOWED. Install needs an allowed state, starts
 * InstallThread, polls until the shared context is marked done, then reports the message.
 */
#include "component/tarnel_component.h"

#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "component/component_xml.h"
#include "component/self_discovery.h"
#include "mp/smbios.h"
#include "platform/platform.h"
#include "support/debug_log.h"
#include "support/host_text.h"
#include "support/text.h"

namespace qxsrv {

namespace {

// Indexed by state number, so the order must follow the QARSTATE_ values; InstallStateName and
// GetInstallState index it directly.
const char* const kStateNames[] = {
    "QARSTATE_INVALID",           "QARSTATE_INSTALLEDSAME",         "QARSTATE_INSTALLEDOLDER",
    "QARSTATE_INSTALLEDNEWER",    "QARSTATE_INSTALLEDNOTNEEDED",    "QARSTATE_NOTINSTALLEDNEEDED",
    "QARSTATE_NOTINSTALLEDNOTNEEDED", "QARSTATE_INSTALLNOTALLOWED", "QARSTATE_UNKNOWN",
};

// Switch names never hold a '/', so an argument such as "/tmp/creds" is an
// absolute path on POSIX systems, not a switch.
bool LooksLikePath(const char* arg) { return arg[0] == '/' && std::strchr(arg + 1, '/') != nullptr; }

// Copies a text with its terminator into a buffer of `size` bytes, in the
// host's text form, cutting it to fit (between two characters). False when
// not even the terminator fits. Allocates nothing.
bool CopyText(std::string_view text, void* buffer, uint32_t size) { return WriteHostText(text, buffer, size); }

// The flag is written as a 32-bit 1 or 0 through memcpy, so the host buffer needs no particular
// alignment; fewer than 4 bytes is refused.
bool StoreFlag(bool flag, void* buffer, uint32_t size) {
  if (buffer == nullptr || size < sizeof(uint32_t)) return false;
  uint32_t value = flag ? 1u : 0u;
  std::memcpy(buffer, &value, sizeof value);
  return true;
}

}  // namespace

const char* InstallStateName(uint32_t state) {
  // Both 0 and anything past QARSTATE_UNKNOWN give the QARSTATE_UNKNOWN name, so the
  // QARSTATE_INVALID entry is never returned here.
  if (state == 0 || state > QARSTATE_UNKNOWN) return kStateNames[QARSTATE_UNKNOWN];
  return kStateNames[state];
}

TarnelComponent::TarnelComponent() { DEBUG_LOG(6, "TarnelComponent::TarnelComponent()\n"); }

TarnelComponent::~TarnelComponent() { DEBUG_LOG(6, "TarnelComponent::~TarnelComponent()\n"); }

void TarnelComponent::ParseCmdLine(int argc, char** argv) {
  if (argv == nullptr) return;
  // Every argument is logged, but the one after a switch that IsSecretSwitch names is shown as
  // kMaskedValue. Argument 0, the program, is never treated as a switch.
  if (DebugEnabled(6)) {
    bool secretNext = false;
    for (int i = 0; i < argc; ++i) {
      const char* arg = argv[i] ? argv[i] : "";
      DebugPrint("Command line: [%d] = %s\n", i, secretNext ? kMaskedValue : arg);
      secretNext = false;
      if (i > 0 && (arg[0] == '/' || arg[0] == '-')) {
        secretNext = IsSecretSwitch((arg[0] == '-' && arg[1] == '-') ? arg + 2 : arg + 1);
      }
    }
  }
  // The index goes to ParseSwitch by pointer so a switch that takes a value can move past it; that
  // value is then never parsed as a switch.
  for (int index = 1; index < argc; ++index) {
    const char* arg = argv[index];
    if (arg == nullptr || (arg[0] != '/' && arg[0] != '-') || LooksLikePath(arg)) continue;
    // "--d" loses two characters and "/d" or "-d" one, so each gives the switch name "d".
    std::string switchName = (arg[0] == '-' && arg[1] == '-') ? std::string(arg + 2) : std::string(arg + 1);
    ParseSwitch(switchName, &index, &argc, &argv);
  }
}

// The base marks no switch as secret, so nothing is masked in the log.
bool TarnelComponent::IsSecretSwitch(const std::string& /*name*/) const { return false; }

bool TarnelComponent::IsKnownSwitch(const std::string& name) const { return EqualsNoCase(name, "D"); }

const char* TarnelComponent::NextArgumentText(int* index, int argc, char** argv) const {
  if (index == nullptr || argv == nullptr) return nullptr;
  int next = *index + 1;
  // Nothing is consumed when argv ends or holds a null entry, and *index then stays on the switch.
  if (next >= argc || argv[next] == nullptr) return nullptr;
  const char* value = argv[next];
  // Only a known switch ends a switch's value: "/d /report.xml" names the
  // report, "/d /s" asks for the default name and is silent.
  if ((value[0] == '/' || value[0] == '-') && value[1] != '\0' && !LooksLikePath(value)) {
    const char* name = (value[0] == '-' && value[1] == '-') ? value + 2 : value + 1;
    if (IsKnownSwitch(name)) return nullptr;
  }
  *index = next;
  return value;
}

std::optional<std::string> TarnelComponent::NextArgumentValue(int* index, int argc, char** argv) const {
  const char* value = NextArgumentText(index, argc, argv);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool TarnelComponent::ParseSwitch(const std::string& switchName, int* index, int* argc, char*** argv) {
  if (!EqualsNoCase(switchName, "D")) return false;
  DEBUG_LOG(10, "TarnelComponent::ParseCmdLine: Found /d switch\n");
  // Set even when there is no discovery writer, so Install can report that discovery is not
  // supported.
  discoveryRequested = true;
  auto value = NextArgumentValue(index, argc ? *argc : 0, argv ? *argv : nullptr);
  // Without a value the report goes to kDefaultDiscoveryFile.
  std::string file = value ? *value : std::string(kDefaultDiscoveryFile);
  if (discovery != nullptr) {
    DEBUG_LOG(8, "TarnelComponent::ParseCmdLine: DiscoveryXmlFile = %s\n", file.c_str());
    discovery->fileName = file;
  }
  return true;
}

void TarnelComponent::Initialize() {
  DEBUG_LOG(6, "TarnelComponent::Initialize()\n");
  // Reset on every call, and a new reader replaces any earlier one.
  initFailed = false;
  componentXml = std::make_unique<ComponentXML>();
  if (!componentXml->Initialize()) {
    DEBUG_LOG(2, "TarnelComponent::Initialize: ComponentXML::Initialize failed\n");
    // Makes every later SetInstallState store QARSTATE_INSTALLNOTALLOWED.
    initFailed = true;
    return;
  }
  name = componentXml->Name();
  description = componentXml->Description();
  versionNew = componentXml->Version();
  if (DebugEnabled(8)) {
    DebugPrint("TarnelComponent::Initialize: Running on %s\n", SystemProductName().c_str());
  }
}

std::string TarnelComponent::SystemProductName() {
  // System Information structure, product name string number at offset 5.
  SmbiosStructure system = FindSmbiosStructure(1, 0);
  // Empty when no such structure is found.
  return system ? system.String(system.Byte(5)) : std::string();
}

void TarnelComponent::RunDiscovery() {
  // When discovery was not requested, failed keeps its earlier value.
  if (!discoveryRequested || discovery == nullptr) return;
  // Each step runs only if the earlier ones succeeded; the first failure leaves failed true.
  discovery->failed = !UpdateDiscoveryData();
  if (!discovery->failed) discovery->failed = !discovery->Prepare(this);
  if (!discovery->failed) discovery->failed = !discovery->WriteDiscoveryXml(this);
}

bool TarnelComponent::GetProperty(uint32_t id, void* buffer, uint32_t size, void* /*extra*/) {
  struct TextProperty {
    uint32_t id;
    const char* name;
    // A pointer to member, read through this->*field, so one loop serves every text property.
    const std::string TarnelComponent::*field;
  };
  static const TextProperty kTexts[] = {
      {QARPROP_NAME, "QARPROP_NAME", &TarnelComponent::name},
      {QARPROP_DESCRIPTION, "QARPROP_DESCRIPTION", &TarnelComponent::description},
      {QARPROP_VERSIONCURRENT, "QARPROP_VERSIONCURRENT", &TarnelComponent::versionCurrent},
      {QARPROP_VERSIONNEW, "QARPROP_VERSIONNEW", &TarnelComponent::versionNew},
  };
  for (const auto& p : kTexts) {
    if (p.id != id) continue;
    const std::string& text = this->*p.field;
    DEBUG_LOG(8, "TarnelComponent::GetProperty: %s = \"%s\"\n", p.name, text.c_str());
    // The text goes out in the host's text form, cut to fit; the result is false when not even the
    // terminator fits.
    return CopyText(text, buffer, size);
  }

  struct FlagProperty {
    uint32_t id;
    const char* name;
    bool TarnelComponent::*field;
  };
  static const FlagProperty kFlags[] = {
      {QARPROP_SUPPORTSILENTINSTALL, "QARPROP_SUPPORTSILENTINSTALL", &TarnelComponent::supportSilentInstall},
      {QARPROP_SUPPORTSILENTUPDATE, "QARPROP_SUPPORTSILENTUPDATE", &TarnelComponent::supportSilentUpdate},
      {QARPROP_SUPPORTDOWNGRADE, "QARPROP_SUPPORTDOWNGRADE", &TarnelComponent::supportDowngrade},
      {QARPROP_TPMENABLED, "QARPROP_TPMENABLED", &TarnelComponent::tpmEnabled},
  };
  for (const auto& p : kFlags) {
    if (p.id != id) continue;
    bool flag = this->*p.field;
    DEBUG_LOG(8, "TarnelComponent::GetProperty: %s = %s\n", p.name, flag ? "TRUE" : "FALSE");
    return StoreFlag(flag, buffer, size);
  }

  // The buffer holds the state at offset 0 and the message text from
  // QUILLON_INSTALLSTATE_MESSAGE_OFFSET onward.
  if (id == QARPROP_INSTALLSTATE) {
    InstallStateRecord record;
    bool ok = GetInstallState(&record);
    DEBUG_LOG(8, "TarnelComponent::GetProperty: QARPROP_INSTALLSTATE: State = %d\n",
              static_cast<int>(record.state));
    DEBUG_LOG(8, "TarnelComponent::GetProperty: QARPROP_INSTALLSTATE: Message = \"%s\"\n",
              record.message.c_str());
    // The state and at least the message's terminator.
    if (buffer == nullptr || size < QUILLON_INSTALLSTATE_MESSAGE_OFFSET + sizeof(quillon_char)) return false;
    std::memcpy(buffer, &record.state, sizeof record.state);
    // A message too long for the rest of the buffer is cut, and the result of this copy is not
    // used.
    CopyText(record.message, static_cast<uint8_t*>(buffer) + QUILLON_INSTALLSTATE_MESSAGE_OFFSET,
             size - QUILLON_INSTALLSTATE_MESSAGE_OFFSET);
    // GetInstallState always returns true for a non-null record, so once past the size check this
    // returns true.
    return ok;
  }
  if (id == QARPROP_SETLOGSTRUCT) {
    DEBUG_LOG(8, "TarnelComponent::GetProperty: QARPROP_SETLOGSTRUCT (ignored)\n");
    return false;
  }
  DEBUG_LOG(8, "TarnelComponent::GetProperty: Unknown property %lu\n", static_cast<unsigned long>(id));
  return false;
}

void TarnelComponent::SetInstallNotAllowed() {
  // Set first, so that this call and every later SetInstallState store QARSTATE_INSTALLNOTALLOWED
  // until Initialize clears the flag.
  initFailed = true;
  SetInstallState(QARSTATE_INSTALLNOTALLOWED);
}

void TarnelComponent::SetInstallState(uint32_t state) {
  installState = initFailed ? QARSTATE_INSTALLNOTALLOWED : state;
  // The log names the requested state, which differs from the stored one when initFailed is set.
  DEBUG_LOG(8, "QuillonComponent::SetInstallState: %s\n", InstallStateName(state));
}

bool TarnelComponent::GetInstallState(InstallStateRecord* record) {
  if (record == nullptr) return false;
  record->state = installState;
  record->message.clear();
  // Only the not-installed-not-needed and not-allowed states carry a message. Any value outside
  // the named states is reported as QARSTATE_UNKNOWN with kMessageInternalError.
  switch (installState) {
    case QARSTATE_INSTALLEDSAME:
    case QARSTATE_INSTALLEDOLDER:
    case QARSTATE_INSTALLEDNEWER:
    case QARSTATE_INSTALLEDNOTNEEDED:
    case QARSTATE_NOTINSTALLEDNEEDED:
      DEBUG_LOG(8, "TarnelComponent::GetInstallState: %s\n", kStateNames[installState]);
      break;
    case QARSTATE_NOTINSTALLEDNOTNEEDED:
      DEBUG_LOG(8, "TarnelComponent::GetInstallState: QARSTATE_NOTINSTALLEDNOTNEEDED\n");
      if (!error.empty()) record->message = error;
      break;
    case QARSTATE_INSTALLNOTALLOWED:
      DEBUG_LOG(8, "TarnelComponent::GetInstallState: QARSTATE_INSTALLNOTALLOWED\n");
      // Without an error text the host still gets a reason: kMessageIncomplete.
      record->message = error.empty() ? std::string(kMessageIncomplete) : error;
      break;
    default:
      DEBUG_LOG(8, "TarnelComponent::GetInstallState: QARSTATE_UNKNOWN\n");
      record->state = QARSTATE_UNKNOWN;
      record->message = kMessageInternalError;
      break;
  }
  return true;
}

bool TarnelComponent::IsInstallAllowed() {
  // Installation goes ahead only when the firmware is installed (same, older or newer) or is not
  // installed but needed. The not-needed, not-allowed and unknown states refuse.
  return installState == QARSTATE_INSTALLEDSAME || installState == QARSTATE_INSTALLEDOLDER ||
         installState == QARSTATE_INSTALLEDNEWER || installState == QARSTATE_NOTINSTALLEDNEEDED;
}

bool TarnelComponent::UpdateDiscoveryData() { return true; }

void TarnelComponent::InstallComplete(bool /*silent*/, uint32_t /*result*/) {}

// The base worker does nothing and leaves a result of 0.
void TarnelComponent::InstallWorker(InstallContext* context) { context->result = 0; }

void TarnelComponent::SetError(const std::string& text) {
  error = text;
  // An empty text clears the error without logging.
  if (!error.empty()) DEBUG_LOG(2, "TarnelComponent Error: %s\n", error.c_str());
}

std::string TarnelComponent::GetError() { return error; }

namespace {

// Gives the final message to the host: into its buffer of
// QUILLON_MESSAGE_SIZE characters and through its printf-style callback.
// Allocates nothing: it also reports that memory ran out.
void Report(QuillonCallback callback, quillon_char* hostMessage, const char* message) {
  // The size is in bytes: QUILLON_MESSAGE_SIZE characters of quillon_char.
  CopyText(message, hostMessage, QUILLON_MESSAGE_SIZE * sizeof(quillon_char));
  // The host buffer receives the text even when it is empty; only the callback is skipped for an
  // empty message.
  if (callback == nullptr || message[0] == '\0') return;
#ifdef _WIN32
  // A wide format's %s takes a wide text (the convention of the host's C
  // runtime); the text is cut to the size of the host's message buffer.
  quillon_char text[QUILLON_MESSAGE_SIZE];
  CopyText(message, text, sizeof text);
  callback(QUILLON_TEXT("%s\n"), text);
#else
  callback("%s\n", message);
#endif
}

}  // namespace

uint32_t TarnelComponent::Install(bool silent, QuillonCallback callback, quillon_char* message,
                                  uint32_t option, void* context) {
  // With /d given, nothing is installed. The result is 1 only when a writer exists and its report
  // was written, and 0 otherwise.
  if (discoveryRequested) {
    uint32_t result;
    std::string text;
    if (discovery == nullptr) {
      DEBUG_LOG(2, "TarnelComponent::Install: Discovery requested, but component doesn't support it!\n");
      text = kMessageNoDiscovery;
      result = 0;
    } else if (discovery->failed) {
      DEBUG_LOG(2, "TarnelComponent::Install: Discovery failed!\n");
      text = kMessageDiscoveryFailed;
      result = 0;
    } else {
      DEBUG_LOG(6, "TarnelComponent::Install: Discovery complete\n");
      text = kMessageDiscoveryComplete;
      result = 1;
    }
    Report(callback, message, text.c_str());
    return result;
  }

  // Refused without any message to the buffer or the callback.
  if (!IsInstallAllowed()) return 0;

  DEBUG_LOG(6, "TarnelComponent::Install: Entry\n");
  InstallContext ctx;
  ctx.component = this;
  ctx.silent = silent;
  ctx.callback = callback;
  ctx.option = option;
  ctx.context = context;
  // The host buffer starts empty in case the run produces no text.
  if (message != nullptr) message[0] = '\0';

  std::thread worker;
  try {
    // ctx lives on this stack; the thread is joined below, before ctx goes out of scope.
    worker = std::thread(&TarnelComponent::InstallThread, &ctx);
  } catch (const std::system_error& e) {
    DEBUG_LOG(2, "TarnelComponent::Install: Unable to start the installation thread (%d)\n", e.code().value());
    ctx.result = 0;
    ctx.fixedMessage = kMessageThreadFailed;
    // Marking done lets the wait loop end at once when no thread started.
    ctx.done.store(true, std::memory_order_release);
  } catch (const std::bad_alloc&) {
    DEBUG_LOG(2, "TarnelComponent::Install: Unable to start the installation thread (out of memory)\n");
    ctx.result = 0;
    ctx.fixedMessage = kMessageThreadFailed;
    ctx.done.store(true, std::memory_order_release);
  }
  // The host thread stays responsive while the worker runs.
  while (!ctx.done.load(std::memory_order_acquire)) platform::SleepMs(100);
  // Not joinable when the thread never started.
  if (worker.joinable()) worker.join();

  // fixedMessage, set when the thread or the worker fails, takes precedence over ctx.message.
  Report(callback, message, ctx.fixedMessage != nullptr ? ctx.fixedMessage : ctx.message.c_str());
  // Runs after the message has been reported; the base version does nothing.
  InstallComplete(silent, ctx.result);
  DEBUG_LOG(6, "TarnelComponent::Install: Exit (Result = %lu)\n", static_cast<unsigned long>(ctx.result));
  return ctx.result;
}

void TarnelComponent::InstallThread(InstallContext* context) {
  DEBUG_LOG(6, "TarnelComponent::InstallThread: Entry\n");
  unsigned long code = 0;
  // Every exception is caught here, since one escaping a thread's function would end the program
  // through std::terminate.
  try {
    context->component->InstallWorker(context);
  } catch (const std::bad_alloc&) {
    code = kExceptionNoMemory;
  } catch (...) {
    code = kExceptionCpp;
  }
  if (code != 0) {
    // Memory may have run out: nothing here allocates.
    DEBUG_LOG(2, "TarnelComponent::InstallThread: Exception %08lX\n", code);
    // A static text, so reporting it needs no allocation.
    context->fixedMessage = kMessageFatalException;
    context->result = 0;
  }
  DEBUG_LOG(6, "TarnelComponent::InstallThread: Exit (Result = %lu)\n", static_cast<unsigned long>(context->result));
  // Must be the last write: once done is seen, Install joins the thread and ctx may leave scope.
  context->done.store(true, std::memory_order_release);
}

}  // namespace qxsrv
