/*
 * Quillon host contract: what a setup program needs to load and drive the
 * firmware-update engine (Quillon64.so on Linux, Quillon64.dll on Windows).
 *
 * Calling order: GetInterfaceVersion (creates and initializes the component),
 * any number of GetProperty calls, then Install or Install3 (which run the
 * installation and release the component), or Cleanup alone. Every export is
 * called from the host's thread.
 *
 * Text: on POSIX every text crossing this interface is UTF-8 (`quillon_char`
 * is char); on Windows it is UTF-16 (`quillon_char` is wchar_t), and buffer
 * sizes given in bytes hold half as many characters. QUILLON_TEXT("...") is a
 * literal of the host's text type.
 *
 * The engine takes its switches from the host process's own command line
 * (/d [file] discovery, /s silent, credential and security switches), so the
 * host passes its whole command line on simply by being started with it.
 */
#ifndef QUILLON_PLUGIN_H
#define QUILLON_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#include <wchar.h>
typedef wchar_t quillon_char;
#define QUILLON_CALL __stdcall
#define QUILLON_TEXT_(s) L##s
#define QUILLON_TEXT(s) QUILLON_TEXT_(s)
#else
typedef char quillon_char;
#define QUILLON_CALL
#define QUILLON_TEXT(s) s
#endif

/* Interface version reported by GetInterfaceVersion. */
#define QUILLON_INTERFACE_VERSION 300u

/* Property ids for GetProperty. */
#define QARPROP_NAME 1u                 /* text */
#define QARPROP_DESCRIPTION 2u          /* text */
#define QARPROP_VERSIONCURRENT 3u       /* text */
#define QARPROP_VERSIONNEW 4u           /* text */
#define QARPROP_INSTALLSTATE 5u         /* install-state record, see below */
#define QARPROP_SUPPORTSILENTINSTALL 6u /* uint32_t 0 or 1 */
#define QARPROP_SUPPORTSILENTUPDATE 7u  /* uint32_t 0 or 1 */
#define QARPROP_SUPPORTDOWNGRADE 8u     /* uint32_t 0 or 1 */
#define QARPROP_SETLOGSTRUCT 9u         /* ignored */
#define QARPROP_TPMENABLED 10u          /* uint32_t 0 or 1 */

/* Install states. */
#define QARSTATE_INVALID 0u               /* never reported */
#define QARSTATE_INSTALLEDSAME 1u         /* same version installed; install allowed */
#define QARSTATE_INSTALLEDOLDER 2u        /* older version installed; install allowed */
#define QARSTATE_INSTALLEDNEWER 3u        /* newer version installed; install allowed */
#define QARSTATE_INSTALLEDNOTNEEDED 4u    /* install not allowed */
#define QARSTATE_NOTINSTALLEDNEEDED 5u    /* install allowed */
#define QARSTATE_NOTINSTALLEDNOTNEEDED 6u /* nothing to do; the message says why */
#define QARSTATE_INSTALLNOTALLOWED 7u     /* cannot install; the message says why */
#define QARSTATE_UNKNOWN 8u               /* internal error */

/* Install results. A discovery run (/d) gives 1 or 0. */
#define QARRESULT_FAILURE 0u
#define QARRESULT_SUCCESS 1u
#define QARRESULT_SUCCESS_REBOOT 2u

/*
 * Size, in quillon_char units, of the message buffer the host passes to
 * Install and Install3. The engine never writes more than this, terminator
 * included.
 */
#define QUILLON_MESSAGE_SIZE 1024u

/*
 * Install-state record (QARPROP_INSTALLSTATE): a uint32_t state in the
 * platform's byte order, immediately followed by the NUL-terminated message
 * (quillon_char: on Windows UTF-16 from byte offset 4).
 */
#define QUILLON_INSTALLSTATE_MESSAGE_OFFSET 4u

/*
 * The host's reporting function: printf-compatible. The engine calls it as
 * callback(QUILLON_TEXT("%s\n"), text), with `text` a quillon_char string.
 * On Windows both the format and the text are wide: the engine follows the
 * Windows C runtime's convention for the wide printf family, where %s in a wide format
 * takes a wide string. A host that formats with a C runtime that reads %s
 * as a narrow string in wide formats (ISO C's swprintf) must handle the
 * format itself or take the second argument as a wide string.
 */
typedef int(QUILLON_CALL* QuillonCallback)(const quillon_char* format, ...);

/*
 * Stores QUILLON_INTERFACE_VERSION through `version` (when not NULL), then
 * performs Initialize and returns its result.
 */
uint32_t QUILLON_CALL GetInterfaceVersion(uint32_t* version);

/*
 * Creates and initializes the component when there is none; returns 1 on
 * success, 0 when the component cannot be created. Failures inside the
 * component are reported through the install state, not through this result.
 */
uint32_t QUILLON_CALL Initialize(void);

/*
 * Reads property `id` into `buffer`, which holds `size` bytes. Returns 1 on
 * success, 0 otherwise. The engine never writes more than `size` bytes:
 *  - texts are cut to fit between two characters (never inside a UTF-8
 *    sequence; on Windows never between the two halves of a surrogate pair,
 *    and a buffer of `size` bytes holds size / 2 wchar_t, the terminator
 *    included) and always NUL-terminated; a buffer too small for the
 *    terminator (size 0; on Windows below 2) is left untouched and 0 is
 *    returned;
 *  - the install-state record needs at least 5 bytes (the state and a
 *    terminator; on Windows 6); a smaller buffer is left untouched and 0 is
 *    returned, a larger one gets the state and the message cut to fit;
 *  - flags need 4 bytes; a smaller buffer is left untouched and 0 returned.
 * The texts that come from the component's description file (the name, the
 * description and the new version) have no length limit of their own: one
 * longer than the buffer is cut as above and the call still returns 1, and
 * the host cannot learn the full length. A host that must show such a text
 * whole passes a buffer as large as the description file. The current
 * version and the install-state message are at most 1023 bytes long (the
 * record: 1028 bytes; on Windows at most 1023 wchar_t, the record 2052
 * bytes). `extra` is not used. Before initialization only
 * QARPROP_SETLOGSTRUCT answers 1.
 */
uint32_t QUILLON_CALL GetProperty(uint32_t id, void* buffer, uint32_t size, void* extra);

/*
 * Runs the installation (or, with /d, the discovery run) and then releases
 * the component as Cleanup does. `message` must hold QUILLON_MESSAGE_SIZE
 * characters; it receives the final message. `option` and `context` are
 * carried along and not interpreted. Returns a QARRESULT_* value.
 */
uint32_t QUILLON_CALL Install(int silent, QuillonCallback callback, quillon_char* message,
                              uint32_t option, void* context);

/* Install with a leading argument that is not used. */
uint32_t QUILLON_CALL Install3(void* reserved, int silent, QuillonCallback callback,
                               quillon_char* message, uint32_t option, void* context);

/* Releases the component. A second call does nothing. */
void QUILLON_CALL Cleanup(void);

/*
 * Optional progress export: SetProgressCallback.
 *
 * A host that wants to follow the engine's work looks this seventh export up
 * (a host that does without it, or an engine that lacks it, sees the six
 * exports above behave exactly as they always do) and registers one function
 * and one context pointer. The engine then calls
 *
 *     callback(context, event)
 *
 * for each of these events:
 *  - QUILLON_PROGRESS_DECISION, during initialization (GetInterfaceVersion or
 *    Initialize), on the thread that called it: one per firmware package the
 *    engine examined, with the device it is for, the installed and the
 *    packaged version, and the decision with its reason. Register before
 *    GetInterfaceVersion to receive these.
 *  - QUILLON_PROGRESS_IMAGE, during Install or Install3, on the install
 *    thread: the flash of image `imageIndex` of `imageCount` begins.
 *  - QUILLON_PROGRESS_STATUS: a status text of that image's flash session
 *    ("Uploading image", "Updating firmware", ...).
 *  - QUILLON_PROGRESS_PERCENT: the percentage of the current step of that
 *    session (the upload, then the flash itself), 0 to 100.
 *
 * Contract for the callback:
 *  - It runs on the engine's thread and holds the install up while it runs:
 *    return quickly.
 *  - It must not call the engine. Every export called while a callback runs
 *    (from any thread) does nothing and returns its failure value: 0, or for
 *    Cleanup nothing at all.
 *  - It may read the event, copy what it needs, write to its own files and
 *    terminal, and signal the host's other threads. The event and every text
 *    it points to are valid only until the callback returns.
 *  - It must not throw or unwind across the engine (no C++ exception, no
 *    longjmp).
 *  - Its texts are quillon_char strings: UTF-16 on Windows.
 *
 * The registration is process-wide and stays until it is replaced; a NULL
 * callback removes it. It may be made before GetInterfaceVersion and between
 * GetInterfaceVersion and Install. Returns 1 when the registration is made,
 * 0 when it is refused (called from inside a callback).
 *
 * The event record grows only at its end. `size` is the number of bytes the
 * engine filled in: a host compiled against a later header reads a field only
 * when `size` covers it. Texts are never NULL (an unknown text is "").
 */
#define QUILLON_PROGRESS_DECISION 1u
#define QUILLON_PROGRESS_IMAGE 2u
#define QUILLON_PROGRESS_STATUS 3u
#define QUILLON_PROGRESS_PERCENT 4u

/* Decisions about a package (the per-image install states 1 to 3, then 4). */
#define QUILLON_DECISION_SAME 1u       /* same version as installed */
#define QUILLON_DECISION_UPGRADE 2u    /* newer than installed */
#define QUILLON_DECISION_DOWNGRADE 3u  /* older than installed */
#define QUILLON_DECISION_NO_MATCHING_DEVICE 4u /* the server has no device (or target) it is for; not flashed */

/* Bits of a package's update flags. */
#define QUILLON_UPDATE_PROCESSOR_RESTARTS 1u /* the management processor restarts after the flash */
#define QUILLON_UPDATE_REBOOT 2u             /* the server needs a reboot */
#define QUILLON_UPDATE_REBOOT_ALSO 4u        /* the same as QUILLON_UPDATE_REBOOT */
#define QUILLON_UPDATE_POWER_CYCLE 8u        /* the server needs a power cycle */

typedef struct QuillonProgressEvent {
  uint32_t size;        /* bytes of this record the engine filled in */
  uint32_t kind;        /* QUILLON_PROGRESS_* */
  uint32_t imageIndex;  /* IMAGE, STATUS, PERCENT: 1-based image number; else 0 */
  uint32_t imageCount;  /* IMAGE, STATUS, PERCENT: images to flash; else 0 */
  int32_t percent;      /* PERCENT: 0 to 100; else -1 */
  uint32_t decision;    /* DECISION: QUILLON_DECISION_*; else 0 */
  uint32_t updateFlags; /* DECISION: the package's update flags; else 0 */
  uint32_t reserved;    /* 0 */
  uint64_t imageBytes;  /* IMAGE, STATUS, PERCENT: bytes the image's upload sends; else 0 */
  const quillon_char* text;    /* STATUS: the status text; DECISION: the reason; else "" */
  const quillon_char* file;    /* the package's file name, without its directory */
  const quillon_char* device;  /* DECISION: device id, "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" */
  const quillon_char* installedVersion; /* DECISION: "" when the server reports none */
  const quillon_char* packagedVersion;  /* DECISION: the package's version */
} QuillonProgressEvent;

typedef void(QUILLON_CALL* QuillonProgressCallback)(void* context, const QuillonProgressEvent* event);

uint32_t QUILLON_CALL SetProgressCallback(QuillonProgressCallback callback, void* context);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_PLUGIN_H */
