// Status codes of the engine's contract. They keep their Win32 numbers because
// hosts, logs and the channel driver's conversion tables rely on them.
#pragma once

#include <cstdint>

namespace win32 {

// Zero means success: every channel operation returns it when it succeeds, and any other value is
// a failure.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
// ChifResetAndVerify gives up at once with this when the device is gone.
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
// Returned when the management processor refuses a request or credentials, or when a reply fails
// its integrity check.
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
// ChifCreate and ChifUseCredentials return this one, not 14, when out of memory.
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
// A reply that is short, incomplete or has the wrong sequence number, or a credentials file
// without a user name or password.
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
inline constexpr uint32_t ERROR_OUTOFMEMORY = 14;
inline constexpr uint32_t ERROR_NO_MORE_FILES = 18;
// ChifCreate returns this when called before ChifInitialize.
inline constexpr uint32_t ERROR_NOT_READY = 21;
inline constexpr uint32_t ERROR_BAD_LENGTH = 24;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_TOO_MANY_CMDS = 56;
// Returned for a null pointer or an unknown channel handle.
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
// The driver channel must be reset before it is used again.
inline constexpr uint32_t ERROR_BROKEN_PIPE = 109;
// Also returned by ChifResetAndVerify after 60 s without an answer.
inline constexpr uint32_t ERROR_SEM_TIMEOUT = 121;
// The reply was larger than the caller's response buffer.
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_INVALID_LEVEL = 124;
inline constexpr uint32_t ERROR_BUSY = 170;
inline constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t ERROR_NO_DATA = 232;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_IO_INCOMPLETE = 996;
inline constexpr uint32_t ERROR_IO_PENDING = 997;
inline constexpr uint32_t ERROR_FILE_INVALID = 1006;
inline constexpr uint32_t ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr uint32_t ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr uint32_t ERROR_TIMEOUT = 1460;
inline constexpr uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;
// The channel library answers this one for a refusal by the management processor.
inline constexpr uint32_t ERROR_SXS_SETTING_NOT_REGISTERED = 14109;
// Another name for 14109, so callers can test for a CHIF error reply by its meaning.
inline constexpr uint32_t ERROR_CHIF_ERROR = ERROR_SXS_SETTING_NOT_REGISTERED;

}  // namespace win32
