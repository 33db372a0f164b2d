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
 * is char); on Windows it is UTF-16 (`quillon_char` is wchar_t).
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
#else
typedef char quillon_char;
#define QUILLON_CALL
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
 * platform's byte order, immediately followed by the NUL-terminated message.
 */
#define QUILLON_INSTALLSTATE_MESSAGE_OFFSET 4u

/*
 * The host's reporting function: printf-compatible. The engine calls it as
 * callback("%s\n", text).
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
 *  - texts are cut to fit (never inside a UTF-8 sequence) and always
 *    NUL-terminated; a size of 0 writes nothing and returns 0;
 *  - the install-state record needs at least 5 bytes (the state and a
 *    terminator); a smaller buffer is left untouched and 0 is returned, a
 *    larger one gets the state and the message cut to fit;
 *  - flags need 4 bytes; a smaller buffer is left untouched and 0 returned.
 * The texts that come from the component's description file (the name, the
 * description and the new version) have no length limit of their own: one
 * longer than the buffer is cut as above and the call still returns 1, and
 * the host cannot learn the full length. A host that must show such a text
 * whole passes a buffer as large as the description file. The current
 * version and the install-state message are at most 1023 bytes long (the
 * record: 1028 bytes). `extra` is not used. Before initialization only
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

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_PLUGIN_H */
