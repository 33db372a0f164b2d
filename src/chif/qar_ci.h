// The driver channel interface: creates, resets, reads, writes and closes
// driver-level channels through I/O controls on a device handle. Reports its
// own driver status numbers (0 to 41, 0 success); QarCiWrite gives a Win32 code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chif/dev_io.h"

// A driver channel is the device handle it was created on.
using HQARCI = HDEVIO;

// I/O controls of the channel driver (device type 0x22, functions 0xC82 to
// 0xC85, buffered, any access).
inline constexpr uint32_t VEXCHIF_IOCTL_SET_PRIORITY = 0x00223208;
inline constexpr uint32_t VEXCHIF_IOCTL_SET_BUFFERS = 0x0022320C;
inline constexpr uint32_t VEXCHIF_IOCTL_CREATE_CHANNEL = 0x00223210;
inline constexpr uint32_t VEXCHIF_IOCTL_RESET_CHANNEL = 0x00223214;

// Driver status numbers this layer produces.
inline constexpr uint32_t CI_STATUS_SUCCESS = 0;
inline constexpr uint32_t CI_STATUS_NOT_FOUND = 1;
inline constexpr uint32_t CI_STATUS_NO_MEMORY = 3;
inline constexpr uint32_t CI_STATUS_TOO_MANY = 6;
inline constexpr uint32_t CI_STATUS_INVALID_LEVEL = 11;
inline constexpr uint32_t CI_STATUS_NO_MORE = 12;
inline constexpr uint32_t CI_STATUS_BUSY = 20;
inline constexpr uint32_t CI_STATUS_NO_DATA = 21;
inline constexpr uint32_t CI_STATUS_ACCESS_DENIED = 24;
inline constexpr uint32_t CI_STATUS_NOT_SUPPORTED = 31;
inline constexpr uint32_t CI_STATUS_TIMEOUT = 34;
inline constexpr uint32_t CI_STATUS_BROKEN = 38;
inline constexpr uint32_t CI_STATUS_INVALID_PARAMETER = 39;
inline constexpr uint32_t CI_STATUS_OTHER = 41;

// Completion wait of a write.
inline constexpr uint32_t QARCI_WRITE_WAIT_MS = 30000;

// Win32 code of an I/O step to driver status.
uint32_t QarCiWin32ToStatus(uint32_t win32Code);

// Counted; the first call initialises the device layer, the last terminates it.
uint32_t QarCiInitialize(void* reserved = nullptr);
uint32_t QarCiTerminate();

// Opens a device handle and creates a channel on it (priority, buffers,
// create). On failure *phChannel is null and the device handle is closed.
uint32_t QarCiCreate(void* reserved, HQARCI* phChannel, uint32_t sendCount, uint32_t sendSize,
                     uint32_t recvCount, uint32_t recvSize, uint32_t priority);
uint32_t QarCiReset(HQARCI hChannel);
// Reads one reply of at most `length` bytes into `buffer`; the driver status
// goes to *status (21 when nothing came within *waitMs, or at once without a
// wait). Returns the number of bytes read.
uint32_t QarCiRead(HQARCI hChannel, void* buffer, uint32_t length, uint32_t* status, const uint32_t* waitMs);
// Writes one request; waits up to 30000 ms for its completion; Win32 code.
uint32_t QarCiWrite(HQARCI hChannel, const void* data, uint32_t length);
void QarCiClose(HQARCI hChannel);
