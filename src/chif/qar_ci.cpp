// Driver-level channels over the device layer. Every operation follows one
// pattern: acquire the device (its lock and open file), issue the call,
// release the lock, then wait for the completion without it.
#include "chif/qar_ci.h"

#include <atomic>

#include "support/bytes.h"
#include "support/debug_log.h"
#include "support/win32_status.h"

namespace {

// Counts QarCiInitialize calls not yet matched by QarCiTerminate. Only the first initialize and
// the terminate that brings it back to zero reach the device layer; a terminate that would make it
// negative is undone.
std::atomic<int32_t> g_initCount{0};

// Control and Write issue their I/O and wait for its completion; Read issues nothing and only
// waits for a reply.
enum class Op { Control, Write, Read };

// The overlapped request; returns the final Win32 code.
uint32_t Request(HQARCI h, Op op, uint32_t code, const uint8_t* input, size_t inputLength, uint8_t* output,
                 size_t outputLength, size_t* transferred, uint32_t waitMs) {
  *transferred = 0;
  std::shared_ptr<platform::DeviceFile> file;
  // On success the handle's lock stays held until DevIoRelease below; on failure (2 device absent,
  // 1006 closed by a removal, an open failure) no lock is held, so returning at once is right.
  uint32_t status = DevIoAcquire(h, &file);
  if (status != win32::ERROR_SUCCESS) return status;
  // The issue step runs under the handle's lock, so a removal or close cannot swap or shut the
  // file between acquiring it and issuing on it.
  switch (op) {
    case Op::Control:
      status = file->IssueControl(code, input, inputLength);
      break;
    case Op::Write:
      status = file->IssueWrite(input, inputLength);
      break;
    case Op::Read:
      // Marking a read pending is what makes DevIoWait wait for the reply; it leaves any status
      // other than pending untouched, so an issue that fails or finishes at once skips the wait.
      status = win32::ERROR_IO_PENDING;
      break;
  }
  // The lock must be let go before the wait so that closes, removals and other callers can
  // proceed. The shared file keeps the I/O's own file alive even if the handle is reopened
  // meanwhile.
  DevIoRelease(h);
  DevIoWait(h, file, op == Op::Read ? DevIoWaitFor::Reply : DevIoWaitFor::Completion, output, outputLength,
            transferred, waitMs, &status);
  return status;
}

uint32_t Control(HQARCI h, uint32_t code, const uint8_t* input, size_t length) {
  size_t transferred = 0;
  // Channel set-up and reset ignore the byte count and wait with no limit.
  return Request(h, Op::Control, code, input, length, nullptr, 0, &transferred, platform::kDeviceWaitForever);
}

}  // namespace

// Several Win32 codes fold into one status. For example, a wait that runs out reports 995
// (ERROR_OPERATION_ABORTED), which becomes CI_STATUS_TIMEOUT, and a file closed by a removal
// counts as not found.
uint32_t QarCiWin32ToStatus(uint32_t code) {
  switch (code) {
    case win32::ERROR_SUCCESS:
      return CI_STATUS_SUCCESS;
    case win32::ERROR_FILE_NOT_FOUND:
    case win32::ERROR_FILE_INVALID:
      return CI_STATUS_NOT_FOUND;
    case win32::ERROR_NOT_ENOUGH_MEMORY:
    case win32::ERROR_NO_SYSTEM_RESOURCES:
      return CI_STATUS_NO_MEMORY;
    case win32::ERROR_TOO_MANY_CMDS:
      return CI_STATUS_TOO_MANY;
    case win32::ERROR_INVALID_LEVEL:
      return CI_STATUS_INVALID_LEVEL;
    case win32::ERROR_NO_MORE_FILES:
      return CI_STATUS_NO_MORE;
    case win32::ERROR_BUSY:
      return CI_STATUS_BUSY;
    case win32::ERROR_HANDLE_EOF:
    case win32::ERROR_NO_DATA:
      return CI_STATUS_NO_DATA;
    case win32::ERROR_ACCESS_DENIED:
      return CI_STATUS_ACCESS_DENIED;
    case win32::ERROR_NOT_SUPPORTED:
      return CI_STATUS_NOT_SUPPORTED;
    case win32::ERROR_SEM_TIMEOUT:
    case win32::WAIT_TIMEOUT:
    case win32::ERROR_OPERATION_ABORTED:
      return CI_STATUS_TIMEOUT;
    case win32::ERROR_NOT_READY:
    case win32::ERROR_BROKEN_PIPE:
      return CI_STATUS_BROKEN;
    case win32::ERROR_INVALID_PARAMETER:
      return CI_STATUS_INVALID_PARAMETER;
    default:
      return CI_STATUS_OTHER;
  }
}

uint32_t QarCiInitialize(void* reserved) {
  int32_t count = g_initCount.fetch_add(1) + 1;
  if (count == 1) {
    DEBUG_LOG(10, "QarCiInitialize(%p)\n", reserved);
    DevIoInitialize();
  } else {
    DEBUG_LOG(10, "QarCiInitialize: Init count = %d\n", count);
  }
  return CI_STATUS_SUCCESS;
}

uint32_t QarCiTerminate() {
  int32_t count = g_initCount.fetch_sub(1) - 1;
  if (count < 0) {
    g_initCount.fetch_add(1);
    DEBUG_LOG(2, "QarCiTerminate: Negative init count!\n");
  } else if (count == 0) {
    DEBUG_LOG(10, "QarCiTerminate\n");
    DevIoTerminate();
  } else {
    DEBUG_LOG(10, "QarCiTerminate: Init count = %d\n", count);
  }
  return CI_STATUS_SUCCESS;
}

uint32_t QarCiCreate(void*, HQARCI* phChannel, uint32_t sendCount, uint32_t sendSize, uint32_t recvCount,
                     uint32_t recvSize, uint32_t priority) {
  DEBUG_LOG(10, "QarCiCreate: Send = %d/%d, Recv = %d/%d, Priority = %d\n", static_cast<int>(sendCount),
            static_cast<int>(sendSize), static_cast<int>(recvCount), static_cast<int>(recvSize),
            static_cast<int>(priority));
  if (phChannel == nullptr) return CI_STATUS_INVALID_PARAMETER;
  *phChannel = nullptr;
  HDEVIO device = nullptr;
  // Only the handle is made here; the device file is opened by the first Control below.
  uint32_t code = DevIoOpen(nullptr, nullptr, &device);
  if (code != win32::ERROR_SUCCESS) {
    DEBUG_LOG(2, "QarCiCreate: DevIoOpen failed (%08lX)\n", static_cast<unsigned long>(code));
  } else {
    // Priority uses the first 4 bytes. The buffer set-up fills all 16 bytes with send count, send
    // size, receive count and receive size at offsets 0, 4, 8 and 12.
    uint8_t input[16];
    StoreU32(input, priority);
    code = Control(device, VEXCHIF_IOCTL_SET_PRIORITY, input, 4);
    if (code != win32::ERROR_SUCCESS) {
      DEBUG_LOG(2, "QarCiCreate: VEXCHIF_IOCTL_SET_PRIORITY failed (%08lX)\n", static_cast<unsigned long>(code));
    } else {
      StoreU32(input, sendCount);
      StoreU32(input + 4, sendSize);
      StoreU32(input + 8, recvCount);
      StoreU32(input + 12, recvSize);
      code = Control(device, VEXCHIF_IOCTL_SET_BUFFERS, input, sizeof input);
      if (code != win32::ERROR_SUCCESS) {
        DEBUG_LOG(2, "QarCiCreate: VEXCHIF_IOCTL_SET_BUFFERS failed (%08lX)\n", static_cast<unsigned long>(code));
      } else {
        code = Control(device, VEXCHIF_IOCTL_CREATE_CHANNEL, nullptr, 0);
        if (code != win32::ERROR_SUCCESS) {
          DEBUG_LOG(2, "QarCiCreate: VEXCHIF_IOCTL_CREATE_CHANNEL failed (%08lX)\n",
                    static_cast<unsigned long>(code));
        }
      }
    }
    // Any failed step closes the handle, so the caller gets a null channel with the mapped status.
    if (code != win32::ERROR_SUCCESS) {
      DevIoClose(device);
      device = nullptr;
    }
  }
  *phChannel = device;
  uint32_t status = QarCiWin32ToStatus(code);
  DEBUG_LOG(10, "QarCiCreate: CiStatus = %d, Handle = %p\n", static_cast<int>(status), static_cast<void*>(device));
  return status;
}

uint32_t QarCiReset(HQARCI hChannel) {
  DEBUG_LOG(10, "QarCiReset: Handle = %p\n", static_cast<void*>(hChannel));
  if (hChannel == nullptr) return CI_STATUS_INVALID_PARAMETER;
  uint32_t code = Control(hChannel, VEXCHIF_IOCTL_RESET_CHANNEL, nullptr, 0);
  if (code != win32::ERROR_SUCCESS) {
    DEBUG_LOG(2, "QarCiReset: VEXCHIF_IOCTL_RESET_CHANNEL failed (%08lX)\n", static_cast<unsigned long>(code));
  }
  return QarCiWin32ToStatus(code);
}

uint32_t QarCiRead(HQARCI hChannel, void* buffer, uint32_t length, uint32_t* status, const uint32_t* waitMs) {
  if (status == nullptr) return 0;
  if (hChannel == nullptr) {
    *status = CI_STATUS_INVALID_PARAMETER;
    return 0;
  }
  size_t transferred = 0;
  // A null waitMs waits 0 ms.
  uint32_t code = Request(hChannel, Op::Read, 0, nullptr, 0, static_cast<uint8_t*>(buffer), length, &transferred,
                          waitMs != nullptr ? *waitMs : 0);
  uint32_t ci = QarCiWin32ToStatus(code);
  // A timeout and an empty reply both read as no data. For example, a 0 ms wait with nothing
  // queued gives 995, then CI_STATUS_TIMEOUT, then CI_STATUS_NO_DATA, and the call returns 0.
  if ((ci == CI_STATUS_SUCCESS && transferred == 0) || ci == CI_STATUS_TIMEOUT) ci = CI_STATUS_NO_DATA;
  *status = ci;
  return ci == CI_STATUS_SUCCESS ? static_cast<uint32_t>(transferred) : 0;
}

uint32_t QarCiWrite(HQARCI hChannel, const void* data, uint32_t length) {
  if (hChannel == nullptr) return win32::ERROR_INVALID_PARAMETER;
  size_t transferred = 0;
  // The result is the raw Win32 code, not a CI status. A write not taken within
  // QARCI_WRITE_WAIT_MS is cancelled and reports 995.
  return Request(hChannel, Op::Write, 0, static_cast<const uint8_t*>(data), length, nullptr, 0, &transferred,
                 QARCI_WRITE_WAIT_MS);
}

// Waits for any open still under way on the handle, then shuts its file and drops the handle from
// the device layer.
void QarCiClose(HQARCI hChannel) { DevIoClose(hChannel); }
