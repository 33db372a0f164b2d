// Device handles of the channel driver and their Plug and Play life: the
// device path is learnt when the interface is first needed and kept current
// by arrival and removal notifications (platform::WatchDevice: on Linux
// inotify on the device's directory, delivered on the watcher's thread).
#include "chif/dev_io.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chif/chif.h"
#include "platform/platform.h"
#include "support/debug_log.h"
#include "support/win32_status.h"

namespace {

constexpr size_t kMaxPathChars = 259;

const char* const kActionNames[] = {
    "CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL",   "CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL",
    "CM_NOTIFY_ACTION_DEVICEQUERYREMOVE",        "CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED",
    "CM_NOTIFY_ACTION_DEVICEREMOVEPENDING",      "CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE",
    "CM_NOTIFY_ACTION_DEVICECUSTOMEVENT",        "CM_NOTIFY_ACTION_DEVICEINSTANCEENUMERATED",
    "CM_NOTIFY_ACTION_DEVICEINSTANCESTARTED",    "CM_NOTIFY_ACTION_DEVICEINSTANCEREMOVED",
};

}  // namespace

// One per interface class in use (the channel driver has one).
struct DevInterface {
  // Guards removed and path: written under the global lock, read by
  // acquisitions that hold only a device handle's lock.
  std::mutex fieldLock;
  bool removed = false;
  std::string path;
  // The class notification: the device watcher (null when none).
  std::unique_ptr<platform::DirectoryWatcher> notification;

  void Set(bool isRemoved, const std::string& newPath) {
    std::lock_guard<std::mutex> hold(fieldLock);
    removed = isRemoved;
    path = newPath;
  }
  std::pair<bool, std::string> Get() {
    std::lock_guard<std::mutex> hold(fieldLock);
    return {removed, path};
  }
};

struct DevIoDevice {
  std::mutex lock;
  DevInterface* interface = nullptr;
  std::shared_ptr<platform::DeviceFile> file;
  uint64_t handleNotification = 0;
  bool closedByNotification = false;
  // The driver is being connected without the lock; openDone is signalled
  // when that ends, with its result in openResult.
  bool opening = false;
  std::condition_variable openDone;
  uint32_t openResult = 0;
  // Closed by DevIoClose (an arrival may still hold the record).
  bool closed = false;
};

namespace {

struct DevIoState {
  std::atomic<int32_t> initCount{0};
  std::mutex global;
  // Guarded by global.
  std::list<std::shared_ptr<DevIoDevice>> devices;
  std::list<std::unique_ptr<DevInterface>> interfaces;
  // The notification facility (inotify) is usable.
  bool notifications = false;
  std::function<void()> probeHook;
  std::atomic<uint64_t> nextRegistration{1};
  // Taken on its own: it is read while a device handle's lock is held.
  std::mutex openerLock;
  DevIoFileOpener opener;
};

DevIoState& State() {
  static DevIoState state;
  return state;
}

std::string ConfiguredDevicePath() {
  auto v = platform::GetEnv(DEVIO_DEVICE_ENV);
  if (v && !v->empty()) return *v;
  return platform::DefaultDevicePath();
}

using DeviceList = std::vector<std::shared_ptr<DevIoDevice>>;

uint32_t DevIoCfgMgrNotificationCallback(uint32_t action, uint64_t registration, const std::string& link);
void CfgMgrNotificationCallback(uint32_t action, uint64_t registration, const std::string& link,
                                DeviceList* toOpen);

// The device's arrival is the interface's arrival; its removal is the
// removal of the interface and of every file open on it.
void OnDeviceEvent(bool arrived, const std::string& path) {
  if (arrived) {
    DevIoCfgMgrNotificationCallback(0, 0, path);
    return;
  }
  DEBUG_LOG(10, "DevIoCfgMgrNotificationCallback: Entry\n");
  {
    DevIoState& s = State();
    std::lock_guard<std::mutex> hold(s.global);
    std::vector<uint64_t> registrations;
    for (auto& d : s.devices) {
      std::lock_guard<std::mutex> dev(d->lock);
      if (d->handleNotification != 0) registrations.push_back(d->handleNotification);
    }
    for (uint64_t r : registrations) CfgMgrNotificationCallback(5, r, path, nullptr);
    CfgMgrNotificationCallback(1, 0, path, nullptr);
  }
  DEBUG_LOG(10, "DevIoCfgMgrNotificationCallback: Exit\n");
}

// Finds the device path: the configured path when something exists there.
std::string GetDeviceName() {
  std::string path = ConfiguredDevicePath();
  if (!platform::DevicePathExists(path)) return {};
  if (path.size() > kMaxPathChars) path.resize(kMaxPathChars);
  DEBUG_LOG(8, "GetDeviceName: Name = \"%s\"\n", path.c_str());
  return path;
}

// Under the global lock. Null when the arrivals and removals of the device
// cannot be watched.
DevInterface* AllocDevInterface() {
  DevIoState& s = State();
  auto record = std::make_unique<DevInterface>();
  if (s.notifications) {
    // Watching starts before the probe, so an arrival in between is seen.
    // Its callback waits for the global lock, so it finds the record listed.
    std::string configured = ConfiguredDevicePath();
    record->notification = platform::WatchDevice(configured, OnDeviceEvent);
    if (!record->notification) {
      DEBUG_LOG(2, "AllocDevInterface: Can't watch \"%s\" for the device\n", configured.c_str());
      return nullptr;
    }
  }
  record->path = GetDeviceName();
  if (s.probeHook) s.probeHook();
  DevInterface* raw = record.get();
  s.interfaces.push_back(std::move(record));
  DEBUG_LOG(8, "AllocDevInterface: pDevInterface = %p, Notification handle = %p\n", static_cast<void*>(raw),
            static_cast<void*>(raw->notification.get()));
  return raw;
}

void CloseNotificationHandleCallback(uint64_t registration) {
  // A handle registration is only a number on this system: nothing to give
  // back to the operating system.
  DEBUG_LOG(10, "CloseNotificationHandleCallback: Notification handle = %p\n",
            reinterpret_cast<void*>(static_cast<uintptr_t>(registration)));
}

void QueueCloseNotificationHandle(DevIoDevice* d);

// Under the handle's lock. `status` is what a wait still pending on the file
// answers: 2 when the device is being removed.
void InternalCloseDevice(DevIoDevice* d, bool unregister, uint32_t status) {
  if (d->file) {
    DEBUG_LOG(8, "InternalCloseDevice: File handle = %p\n", static_cast<void*>(d->file.get()));
    // Wakes any wait still pending on the file; the last holder closes it.
    d->file->Shutdown(status);
    d->file.reset();
    d->closedByNotification = true;
  }
  if (unregister && d->handleNotification != 0) QueueCloseNotificationHandle(d);
}

// Under the handle's lock.
void QueueCloseNotificationHandle(DevIoDevice* d) {
  if (d->file) {
    DEBUG_LOG(4, "QueueCloseNotificationHandle: File handle is non-NULL\n");
    InternalCloseDevice(d, false, win32::ERROR_FILE_NOT_FOUND);
  }
  if (d->handleNotification != 0) {
    uint64_t registration = std::exchange(d->handleNotification, 0);
    DEBUG_LOG(10, "QueueCloseNotificationHandle: Notification handle = %p\n",
              reinterpret_cast<void*>(static_cast<uintptr_t>(registration)));
    CloseNotificationHandleCallback(registration);
  }
}

// Under the handle's lock.
uint32_t RegisterDeviceHandleNotification(DevIoDevice* d) {
  if (d->interface->notification) d->handleNotification = State().nextRegistration.fetch_add(1);
  return win32::ERROR_SUCCESS;
}

// Under the handle's lock (`hold`), which is let go while the driver is
// connected.
uint32_t InternalOpenDevice(DevIoDevice* d, std::unique_lock<std::mutex>& hold) {
  InternalCloseDevice(d, true, win32::ERROR_BROKEN_PIPE);
  std::string path = d->interface->Get().second;
  uint32_t error = 0;
  d->opening = true;
  hold.unlock();
  DevIoFileOpener opener;
  {
    std::lock_guard<std::mutex> guard(State().openerLock);
    opener = State().opener;
  }
  std::shared_ptr<platform::DeviceFile> file =
      opener ? opener(path, &error) : platform::OpenDeviceFile(path, DEVIO_SEND_WAIT_MS, &error);
  hold.lock();
  d->opening = false;
  if (file) {
    // Removed while it was being connected: the handle has no device.
    auto [removed, current] = d->interface->Get();
    if (removed || current != path) {
      file->Shutdown(win32::ERROR_FILE_NOT_FOUND);
      file.reset();
      error = win32::ERROR_FILE_NOT_FOUND;
    }
  }
  uint32_t result = win32::ERROR_SUCCESS;
  if (!file) {
    result = error;
    DEBUG_LOG(2, "InternalOpenDevice: CreateFile failed (%d)\n", static_cast<int>(error));
    DEBUG_LOG(2, "InternalOpenDevice: %s\n", path.c_str());
  } else {
    DEBUG_LOG(8, "InternalOpenDevice: Name = \"%s\"\n", path.c_str());
    d->file = std::move(file);
    result = RegisterDeviceHandleNotification(d);
    if (result != win32::ERROR_SUCCESS) {
      d->file->Shutdown(win32::ERROR_BROKEN_PIPE);
      d->file.reset();
      DEBUG_LOG(2, "InternalOpenDevice: RegisterDeviceHandleNotification failed (%d)\n", static_cast<int>(result));
    }
  }
  DEBUG_LOG(10, "InternalOpenDevice: File handle = %p, Notification handle = %p\n",
            static_cast<void*>(d->file.get()), reinterpret_cast<void*>(static_cast<uintptr_t>(d->handleNotification)));
  if (d->file) d->closedByNotification = false;
  d->openResult = result;
  d->openDone.notify_all();
  return result;
}

// Under the handle's lock (`hold`): the acquisition of DevIoAcquire without
// giving out the file. With `joinOpen` false an open under way on another
// thread is left to it (ERROR_BUSY) instead of being waited for.
uint32_t AcquireLocked(DevIoDevice* d, std::unique_lock<std::mutex>& hold, bool joinOpen) {
  if (d->closed) return win32::ERROR_INVALID_HANDLE;
  if (d->file) return win32::ERROR_SUCCESS;
  if (d->opening) {
    if (!joinOpen) return win32::ERROR_BUSY;
    d->openDone.wait(hold, [d] { return !d->opening; });
    // That open's outcome, unless the file went again before this thread woke.
    if (d->closed) return win32::ERROR_INVALID_HANDLE;
    if (d->file) return win32::ERROR_SUCCESS;
    if (d->openResult != win32::ERROR_SUCCESS) return d->openResult;
    return d->closedByNotification ? win32::ERROR_FILE_INVALID : win32::ERROR_FILE_NOT_FOUND;
  }
  auto [removed, path] = d->interface->Get();
  if (path.empty() || removed) return win32::ERROR_FILE_NOT_FOUND;
  if (d->closedByNotification) return win32::ERROR_FILE_INVALID;
  return InternalOpenDevice(d, hold);
}

// Under the global lock. An arrival lists in *toOpen the handles to open
// once the global lock is let go (when toOpen is not null).
void CfgMgrNotificationCallback(uint32_t action, uint64_t registration, const std::string& link,
                                DeviceList* toOpen) {
  DevIoState& s = State();
  if (action > 9) {
    DEBUG_LOG(4, "CfgMgrNotificationCallback: Unexpected Action (%d)\n", static_cast<int>(action));
  } else {
    DEBUG_LOG(10, "CfgMgrNotificationCallback: %s\n", kActionNames[action]);
  }
  DevInterface* iface = nullptr;
  DevIoDevice* device = nullptr;
  if (action <= 1) {
    // One interface class is in use, so the class is the one of the record.
    if (s.interfaces.empty()) {
      DEBUG_LOG(2, "CfgMgrNotificationCallback: Can't find device interface GUID\n");
      return;
    }
    iface = s.interfaces.front().get();
    DEBUG_LOG(10, "CfgMgrNotificationCallback: Interface = %s\n", link.c_str());
  } else if (action <= 6) {
    for (auto& d : s.devices) {
      std::lock_guard<std::mutex> hold(d->lock);
      if (registration != 0 && d->handleNotification == registration) {
        device = d.get();
        break;
      }
    }
    if (device == nullptr) {
      DEBUG_LOG(2, "CfgMgrNotificationCallback: Can't find device\n");
      return;
    }
  }
  switch (action) {
    case 0: {
      std::string path = link;
      if (path.size() > kMaxPathChars) path.resize(kMaxPathChars);
      iface->Set(false, path);
      if (toOpen != nullptr) {
        for (auto& d : s.devices) {
          if (d->interface == iface) toOpen->push_back(d);
        }
      }
      break;
    }
    case 1: {
      bool removed = iface->Get().first;
      iface->Set(removed, std::string());
      break;
    }
    case 2: {
      std::lock_guard<std::mutex> hold(device->lock);
      InternalCloseDevice(device, false, win32::ERROR_FILE_NOT_FOUND);
      device->interface->Set(true, device->interface->Get().second);
      break;
    }
    case 3: {
      std::lock_guard<std::mutex> hold(device->lock);
      device->interface->Set(false, device->interface->Get().second);
      QueueCloseNotificationHandle(device);
      break;
    }
    case 4:
    case 5: {
      std::lock_guard<std::mutex> hold(device->lock);
      device->interface->Set(true, device->interface->Get().second);
      QueueCloseNotificationHandle(device);
      break;
    }
    case 7:
    case 8:
    case 9:
      DEBUG_LOG(10, "CfgMgrNotificationCallback: Instance = %s\n", link.c_str());
      break;
    default:
      break;
  }
}

uint32_t DevIoCfgMgrNotificationCallback(uint32_t action, uint64_t registration, const std::string& link) {
  DEBUG_LOG(10, "DevIoCfgMgrNotificationCallback: Entry\n");
  DeviceList toOpen;
  {
    std::lock_guard<std::mutex> hold(State().global);
    CfgMgrNotificationCallback(action, registration, link, &toOpen);
  }
  // An arrival opens the waiting handles: connecting the driver may take a
  // while, so the global lock is not held for it.
  for (auto& d : toOpen) {
    std::unique_lock<std::mutex> hold(d->lock);
    AcquireLocked(d.get(), hold, false);
  }
  DEBUG_LOG(10, "DevIoCfgMgrNotificationCallback: Exit\n");
  return 0;
}

}  // namespace

uint32_t DevIoNotify(uint32_t action, uint64_t registration, const char* link) {
  return DevIoCfgMgrNotificationCallback(action, registration, link != nullptr ? link : "");
}

uint64_t DevIoHandleRegistration(HDEVIO hDevice) {
  if (hDevice == nullptr) return 0;
  std::lock_guard<std::mutex> hold(hDevice->lock);
  return hDevice->handleNotification;
}

void DevIoSetProbeHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(State().global);
  State().probeHook = std::move(hook);
}

void DevIoSetFileOpenerForTesting(DevIoFileOpener opener) {
  std::lock_guard<std::mutex> guard(State().openerLock);
  State().opener = std::move(opener);
}

uint32_t DevIoInitialize() {
  DevIoState& s = State();
  int32_t count = s.initCount.fetch_add(1) + 1;
  if (count == 1) {
    DEBUG_LOG(10, "DevIoInitialize: Entry\n");
    std::lock_guard<std::mutex> hold(s.global);
    s.devices.clear();
    s.interfaces.clear();
    std::string facility = platform::DeviceNotificationFacility();
    s.notifications = !facility.empty();
    if (s.notifications) DEBUG_LOG(10, "DevIoInitialize: Using %s for PNP notifications\n", facility.c_str());
    DEBUG_LOG(10, "DevIoInitialize: Exit\n");
  } else {
    DEBUG_LOG(10, "DevIoInitialize: Init count = %d\n", count);
  }
  return win32::ERROR_SUCCESS;
}

uint32_t DevIoTerminate() {
  DevIoState& s = State();
  int32_t count = s.initCount.fetch_sub(1) - 1;
  if (count < 0) {
    s.initCount.fetch_add(1);
    DEBUG_LOG(2, "DevIoTerminate: Negative init count!\n");
    return win32::ERROR_SUCCESS;
  }
  if (count > 0) {
    DEBUG_LOG(10, "DevIoTerminate: Init count = %d\n", count);
    return win32::ERROR_SUCCESS;
  }
  DEBUG_LOG(10, "DevIoTerminate: Entry\n");
  for (;;) {
    DevIoDevice* d = nullptr;
    {
      std::lock_guard<std::mutex> hold(s.global);
      if (s.devices.empty()) break;
      d = s.devices.front().get();
    }
    DevIoClose(d);
  }
  std::list<std::unique_ptr<DevInterface>> interfaces;
  {
    std::lock_guard<std::mutex> hold(s.global);
    interfaces.swap(s.interfaces);
  }
  // The watcher's thread takes the global lock, so it is stopped without it.
  for (auto& iface : interfaces) {
    DEBUG_LOG(8, "FreeDevInterface: pDevInterface = %p, Notification handle = %p\n", static_cast<void*>(iface.get()),
              static_cast<void*>(iface->notification.get()));
    std::unique_ptr<platform::DirectoryWatcher> notification = std::move(iface->notification);
    notification.reset();
  }
  interfaces.clear();
  DEBUG_LOG(10, "DevIoTerminate: Exit\n");
  return win32::ERROR_SUCCESS;
}

uint32_t DevIoOpen(void*, void*, HDEVIO* phDevice) {
  if (phDevice == nullptr) return win32::ERROR_INVALID_PARAMETER;
  *phDevice = nullptr;
  DevIoState& s = State();
  DevInterface* iface = nullptr;
  {
    std::lock_guard<std::mutex> hold(s.global);
    iface = s.interfaces.empty() ? AllocDevInterface() : s.interfaces.front().get();
  }
  if (iface == nullptr) return win32::ERROR_OUTOFMEMORY;
  auto record = std::make_shared<DevIoDevice>();
  record->interface = iface;
  DevIoDevice* raw = record.get();
  *phDevice = raw;
  DEBUG_LOG(8, "DevIoOpen: hDevice = %p\n", static_cast<void*>(raw));
  std::lock_guard<std::mutex> hold(s.global);
  s.devices.push_back(std::move(record));
  return win32::ERROR_SUCCESS;
}

void DevIoClose(HDEVIO hDevice) {
  if (hDevice == nullptr) return;
  DEBUG_LOG(8, "DevIoClose: hDevice = %p\n", static_cast<void*>(hDevice));
  DevIoState& s = State();
  std::shared_ptr<DevIoDevice> record;
  {
    std::lock_guard<std::mutex> hold(s.global);
    for (auto it = s.devices.begin(); it != s.devices.end(); ++it) {
      if (it->get() == hDevice) {
        record = std::move(*it);
        s.devices.erase(it);
        break;
      }
    }
  }
  if (!record) return;
  std::unique_lock<std::mutex> hold(record->lock);
  // An open under way on an arrival's thread ends first (it is bounded).
  record->openDone.wait(hold, [&record] { return !record->opening; });
  record->closed = true;
  InternalCloseDevice(record.get(), true, win32::ERROR_BROKEN_PIPE);
}

uint32_t DevIoAcquire(HDEVIO hDevice, std::shared_ptr<platform::DeviceFile>* file) {
  if (hDevice == nullptr) return win32::ERROR_INVALID_PARAMETER;
  std::unique_lock<std::mutex> hold(hDevice->lock);
  uint32_t result = AcquireLocked(hDevice, hold, true);
  if (result == win32::ERROR_SUCCESS) {
    *file = hDevice->file;
    hold.release();  // DevIoRelease lets it go
  } else {
    file->reset();
  }
  return result;
}

void DevIoRelease(HDEVIO hDevice) {
  if (hDevice != nullptr) hDevice->lock.unlock();
}

void DevIoWait(HDEVIO hDevice, const std::shared_ptr<platform::DeviceFile>& file, DevIoWaitFor what,
               uint8_t* buffer, size_t capacity, size_t* transferred, uint32_t waitMs, uint32_t* status) {
  if (*status != win32::ERROR_IO_PENDING) return;
  *transferred = 0;
  uint32_t completion = win32::ERROR_SUCCESS;
  uint32_t r = what == DevIoWaitFor::Completion ? file->AwaitCompletion(waitMs, &completion)
                                                : file->AwaitReply(buffer, capacity, transferred, waitMs);
  if (r == win32::WAIT_TIMEOUT) {
    // Cancel what is still pending on the file it was issued on (a file
    // closed meanwhile has nothing left to cancel; none is opened for it).
    if (what == DevIoWaitFor::Completion) {
      std::lock_guard<std::mutex> hold(hDevice->lock);
      if (hDevice->file == file) file->CancelCompletion();
    }
    *status = win32::ERROR_OPERATION_ABORTED;
    return;
  }
  // The driver drops its connections when the device goes away, maybe before
  // the removal is noticed here: a connection lost with the device gone is
  // the removal, not a broken channel.
  if (r == win32::ERROR_BROKEN_PIPE) {
    auto [removed, path] = hDevice->interface->Get();
    if (removed || path.empty() || !platform::DevicePathExists(path)) r = win32::ERROR_FILE_NOT_FOUND;
  }
  *status = r != win32::ERROR_SUCCESS ? r : completion;
}
