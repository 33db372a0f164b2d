// The device layer: finds the channel driver's device, opens it lazily and
// keeps the open handles consistent with the device's arrival and removal.
// A handle whose file was closed by a removal answers 1006 until its owner
// closes it and opens a new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/device.h"

struct DevIoDevice;
using HDEVIO = DevIoDevice*;

// Environment variable naming the device; without it the device is where
// the platform puts it (platform::DefaultDevicePath).
inline constexpr const char* DEVIO_DEVICE_ENV = "QUILLON_CHIF_DEVICE";

// How long the driver may take to accept an open or to take a request or an
// I/O control: as long as a write may wait for its completion. Past it the
// open fails and the request is cancelled; no lock is held meanwhile.
inline constexpr uint32_t DEVIO_SEND_WAIT_MS = 30000;

// Counted set-up and tear-down; the last DevIoTerminate closes every handle
// and stops the arrival/removal watcher.
uint32_t DevIoInitialize();
uint32_t DevIoTerminate();

// Creates a device handle (the device file is opened at the first
// acquisition). 14 when the device interface record cannot be made, which
// includes a device directory that cannot be watched for arrival and removal.
uint32_t DevIoOpen(void* reserved1, void* reserved2, HDEVIO* phDevice);
void DevIoClose(HDEVIO hDevice);

// Takes the handle's lock and gives out its open file, opening it first when
// needed (the lock is let go while the driver is connected, and another
// acquisition meanwhile waits for that open and shares its result). On
// success the lock stays held until DevIoRelease; on failure (2 device absent
// or removed, 1006 closed by a removal, an open failure) it is not held.
uint32_t DevIoAcquire(HDEVIO hDevice, std::shared_ptr<platform::DeviceFile>* file);
void DevIoRelease(HDEVIO hDevice);

// What DevIoWait waits for on the file an I/O was issued on.
enum class DevIoWaitFor { Completion, Reply };

// Waits, without the handle's lock, for the I/O issued on `file` when
// *status is 997 (pending); leaves any other status alone. `waitMs` is
// platform::kDeviceWaitForever for no limit. A wait that runs out, or a
// request the driver does not take within DEVIO_SEND_WAIT_MS, cancels the
// I/O and reports 995. I/O cut short by the device's removal reports 2. For
// replies, up to `capacity` bytes go to `buffer`.
void DevIoWait(HDEVIO hDevice, const std::shared_ptr<platform::DeviceFile>& file, DevIoWaitFor what,
               uint8_t* buffer, size_t capacity, size_t* transferred, uint32_t waitMs, uint32_t* status);

// The notification logic, run under the global lock for every arrival and
// removal (and callable from tests). Actions are numbered as the
// configuration manager numbers them: 0 interface arrival, 1 interface
// removal, 2 query remove, 3 query remove failed, 4 remove pending, 5 remove
// complete, 6 custom event, 7 to 9 instance events. `registration` names the
// handle registration for actions 2 to 6; `link` is the device path for 0 and 1.
uint32_t DevIoNotify(uint32_t action, uint64_t registration, const char* link);

// For tests: the handle registration of a device handle (0 when none).
uint64_t DevIoHandleRegistration(HDEVIO hDevice);
// For tests: `hook` runs (under the global lock) right after a new interface
// record has probed for the device; an empty hook removes it.
void DevIoSetProbeHookForTesting(std::function<void()> hook);
// For tests and fuzzers: device files come from `opener` instead of the
// platform (an empty opener restores it). It gets the device path and returns
// the open file, or null with a Win32 code in *error.
using DevIoFileOpener =
    std::function<std::shared_ptr<platform::DeviceFile>(const std::string& path, uint32_t* error)>;
void DevIoSetFileOpenerForTesting(DevIoFileOpener opener);
