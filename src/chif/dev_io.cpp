// Device handles of the channel driver and their Plug and Play life: the
// device path is learnt when the interface is first needed and kept current
// by arrival and removal notifications (on Linux: inotify on the device's
// directory, delivered on the watcher's thread).
#include "chif/dev_io.h"

#include <atomic>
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
  // The class notification: the directory watcher (null when none).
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
};

namespace {

struct DevIoState {
  std::atomic<int32_t> initCount{0};
  std::mutex global;
  // Guarded by global.
  std::list<std::unique_ptr<DevIoDevice>> devices;
  std::list<std::unique_ptr<DevInterface>> interfaces;
  // The notification facility (inotify) is usable.
  bool notifications = false;
  std::atomic<uint64_t> nextRegistration{1};
};

DevIoState& State() {
  static DevIoState state;
  return state;
}

std::string ConfiguredDevicePath() {
  auto v = platform::GetEnv(DEVIO_DEVICE_ENV);
  if (v && !v->empty()) return *v;
  return DEVIO_DEFAULT_DEVICE;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint32_t DevIoCfgMgrNotificationCallback(uint32_t action, uint64_t registration, const std::string& link);
void CfgMgrNotificationCallback(uint32_t action, uint64_t registration, const std::string& link);

// The device is a file in a directory: its creation is the interface's
// arrival, its deletion the removal of the interface and of every file
// open on it.
void OnDirectoryEvent(const std::string& watchedName, const std::string& path, const std::string& name,
                      bool arrived) {
  if (name != watchedName) return;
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
    for (uint64_t r : registrations) CfgMgrNotificationCallback(5, r, path);
    CfgMgrNotificationCallback(1, 0, path);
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

// Under the global lock.
DevInterface* AllocDevInterface() {
  DevIoState& s = State();
  auto record = std::make_unique<DevInterface>();
  record->path = GetDeviceName();
  if (s.notifications) {
    // A directory that cannot be watched gives no notifications, as on a
    // system without them; the device is then found only when it is there.
    std::string configured = ConfiguredDevicePath();
    std::string name = BaseName(configured);
    record->notification = platform::WatchDirectory(
        platform::DirName(configured),
        [name, configured](const std::string& entry, bool arrived) {
          OnDirectoryEvent(name, configured, entry, arrived);
        });
  }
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

// Under the handle's lock.
void InternalCloseDevice(DevIoDevice* d, bool unregister) {
  if (d->file) {
    DEBUG_LOG(8, "InternalCloseDevice: File handle = %p\n", static_cast<void*>(d->file.get()));
    // Wakes any wait still pending on the file; the last holder closes it.
    d->file->Shutdown();
    d->file.reset();
    d->closedByNotification = true;
  }
  if (unregister && d->handleNotification != 0) QueueCloseNotificationHandle(d);
}

// Under the handle's lock.
void QueueCloseNotificationHandle(DevIoDevice* d) {
  if (d->file) {
    DEBUG_LOG(4, "QueueCloseNotificationHandle: File handle is non-NULL\n");
    InternalCloseDevice(d, false);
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

// Under the handle's lock.
uint32_t InternalOpenDevice(DevIoDevice* d) {
  InternalCloseDevice(d, true);
  std::string path = d->interface->Get().second;
  uint32_t error = 0;
  std::shared_ptr<platform::DeviceFile> file = platform::OpenDeviceFile(path, &error);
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
      d->file->Shutdown();
      d->file.reset();
      DEBUG_LOG(2, "InternalOpenDevice: RegisterDeviceHandleNotification failed (%d)\n", static_cast<int>(result));
    }
  }
  DEBUG_LOG(10, "InternalOpenDevice: File handle = %p, Notification handle = %p\n",
            static_cast<void*>(d->file.get()), reinterpret_cast<void*>(static_cast<uintptr_t>(d->handleNotification)));
  if (d->file) d->closedByNotification = false;
  return result;
}

// Under the global lock.
void CfgMgrNotificationCallback(uint32_t action, uint64_t registration, const std::string& link) {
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
      for (auto& d : s.devices) {
        if (d->interface != iface) continue;
        std::shared_ptr<platform::DeviceFile> ignored;
        if (DevIoAcquire(d.get(), &ignored) == win32::ERROR_SUCCESS) DevIoRelease(d.get());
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
      InternalCloseDevice(device, false);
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
  {
    std::lock_guard<std::mutex> hold(State().global);
    CfgMgrNotificationCallback(action, registration, link);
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

uint32_t DevIoInitialize() {
  DevIoState& s = State();
  int32_t count = s.initCount.fetch_add(1) + 1;
  if (count == 1) {
    DEBUG_LOG(10, "DevIoInitialize: Entry\n");
    std::lock_guard<std::mutex> hold(s.global);
    s.devices.clear();
    s.interfaces.clear();
    s.notifications = true;
    DEBUG_LOG(10, "DevIoInitialize: Using inotify for PNP notifications\n");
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
  auto record = std::make_unique<DevIoDevice>();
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
  std::unique_ptr<DevIoDevice> record;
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
  std::lock_guard<std::mutex> hold(record->lock);
  InternalCloseDevice(record.get(), true);
}

uint32_t DevIoAcquire(HDEVIO hDevice, std::shared_ptr<platform::DeviceFile>* file) {
  if (hDevice == nullptr) return win32::ERROR_INVALID_PARAMETER;
  hDevice->lock.lock();
  uint32_t result = win32::ERROR_SUCCESS;
  if (!hDevice->file) {
    auto [removed, path] = hDevice->interface->Get();
    if (path.empty() || removed) {
      result = win32::ERROR_FILE_NOT_FOUND;
    } else if (!hDevice->closedByNotification) {
      result = InternalOpenDevice(hDevice);
    } else {
      result = win32::ERROR_FILE_INVALID;
    }
  }
  if (result == win32::ERROR_SUCCESS) {
    *file = hDevice->file;
  } else {
    file->reset();
    hDevice->lock.unlock();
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
    // Cancel what is still pending on the file it was issued on.
    std::shared_ptr<platform::DeviceFile> current;
    if (DevIoAcquire(hDevice, &current) == win32::ERROR_SUCCESS) {
      if (current == file && what == DevIoWaitFor::Completion) file->CancelCompletion();
      DevIoRelease(hDevice);
    }
    *status = win32::ERROR_OPERATION_ABORTED;
    return;
  }
  *status = r != win32::ERROR_SUCCESS ? r : completion;
}
