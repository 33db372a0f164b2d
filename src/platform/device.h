// The channel driver's device as the operating system offers it: one open
// connection per driver-level channel, and a watcher for the device's
// arrival and removal.
//
// On Linux the device is a Unix SOCK_SEQPACKET socket (the virtual device
// transport): every message starts with two little-endian u32 words, kind and
// value, followed by its payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// Message kinds of the virtual device transport.
inline constexpr uint32_t kDeviceMsgControl = 1;       // engine to driver: I/O control
inline constexpr uint32_t kDeviceMsgWrite = 2;         // engine to driver: one request packet
inline constexpr uint32_t kDeviceMsgControlDone = 0x81;
inline constexpr uint32_t kDeviceMsgWriteDone = 0x82;
inline constexpr uint32_t kDeviceMsgReply = 0x83;
// A write's completion (value: its status) and its reply (payload) in one
// message: the same as a write done followed by that reply.
inline constexpr uint32_t kDeviceMsgWriteDoneReply = 0x84;
inline constexpr size_t kDeviceMsgHeader = 8;

// Wait value meaning "no limit".
inline constexpr uint32_t kDeviceWaitForever = 0xFFFFFFFFu;

// One open of the device. Results are Win32 codes: 0 success, 997 pending,
// 258 no completion within the wait, 109 connection broken, ...
//
// Nothing here waits while holding a lock that an Issue* call or Shutdown
// needs: Issue* never blocks (a message the driver does not take at once is
// kept and sent by the waits), and any number of threads may wait at once.
class DeviceFile {
 public:
  virtual ~DeviceFile() = default;
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;

  // Sends an I/O control or a write; 997 when it is on its way. A message the
  // driver has not taken within the file's send limit (see OpenDeviceFile) is
  // given up: the wait for its completion then runs out (258).
  virtual uint32_t IssueControl(uint32_t code, const uint8_t* input, size_t length) = 0;
  virtual uint32_t IssueWrite(const uint8_t* data, size_t length) = 0;
  // Waits for the completion of the oldest control or write still pending;
  // its Win32 status goes to *status. Replies arriving meanwhile are kept, and
  // so is the reply that comes in one message with its write's completion.
  // Nothing past the awaited completion is read. Returns 0 when a completion
  // came, 258 after `waitMs` (scaled) ms.
  virtual uint32_t AwaitCompletion(uint32_t waitMs, uint32_t* status) = 0;
  // Takes the next reply (kept or arriving within `waitMs`), copying at most
  // `capacity` bytes into `buffer`; the number copied goes to *transferred.
  // Returns 0, 258 when nothing came, or the failure.
  virtual uint32_t AwaitReply(uint8_t* buffer, size_t capacity, size_t* transferred,
                              uint32_t waitMs) = 0;
  // Gives up the oldest pending completion: a message not yet sent is
  // dropped, a sent one's completion is dropped when it arrives.
  virtual void CancelCompletion() = 0;
  // Breaks the connection: pending and later waits fail with `status` once
  // what had already arrived is taken.
  virtual void Shutdown(uint32_t status) = 0;

 protected:
  DeviceFile() = default;
};

// True when `path` exists (the device is present).
bool DevicePathExists(const std::string& path);

// Opens the device at `path`. Connecting waits at most `sendWaitMs` (scaled)
// for the driver to accept, and every message later sent on the file waits
// as long at most for the driver to take it. On failure returns null and a
// Win32 code in *error (2 when nothing listens there, 5 access denied, 50 for
// a device kind this build cannot drive, 121 when the driver did not accept
// in time, ...).
std::shared_ptr<DeviceFile> OpenDeviceFile(const std::string& path, uint32_t sendWaitMs, uint32_t* error);

// Watches one directory for names being created and removed, on a thread of
// its own. The callback runs on that thread; destroying the watcher stops
// and joins the thread (so the callback must not wait for the destroyer).
class DirectoryWatcher {
 public:
  // name: entry name within the directory; arrived: created or moved in
  // (true) or deleted or moved out (false).
  using Callback = std::function<void(const std::string& name, bool arrived)>;

  virtual ~DirectoryWatcher() = default;
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

 protected:
  DirectoryWatcher() = default;
};

// Starts watching `directory`; null when it cannot be watched.
std::unique_ptr<DirectoryWatcher> WatchDirectory(const std::string& directory,
                                                 DirectoryWatcher::Callback callback);

// Where the channel driver's device is when no path is configured: on Linux
// "/dev/vexchif"; on Windows the first present interface of the driver's
// interface class, "" when none is present.
std::string DefaultDevicePath();

// arrived: the device came (true) or went (false); path: the device path the
// event names (on Windows the interface's symbolic link).
using DeviceWatchCallback = std::function<void(bool arrived, const std::string& path)>;

// Watches for the arrival and removal of the device at `path` (on Linux the
// name in its directory; on Windows the interfaces of the driver's class),
// on a thread of the watcher or of the system, with the destruction rules of
// DirectoryWatcher. A "tcp:" path has no such events: its watcher never
// fires. Null when the device cannot be watched.
std::unique_ptr<DirectoryWatcher> WatchDevice(const std::string& path, DeviceWatchCallback callback);

// True when `path` names the virtual device transport over TCP ("tcp:...").
bool IsTcpDevicePath(const std::string& path);

// The loopback address of "tcp:HOST:PORT": HOST 127.0.0.1 or localhost
// (taken as 127.0.0.1, never looked up; *ipv6 false), or ::1 / [::1] (*ipv6
// true); PORT 1..65535 in decimal digits. False for anything else: the
// transport has no authentication of its own, so it is never spoken to
// another machine.
bool ParseLoopbackTcpPath(const std::string& path, bool* ipv6, uint16_t* port);

// The system facility that reports the device's arrival and removal, for the
// log ("inotify" on Linux, "CfgMgr32" on Windows); "" when this system has
// none, and the device layer then works without such events.
std::string DeviceNotificationFacility();

}  // namespace platform
