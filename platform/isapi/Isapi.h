/* Isapi.h: the extension interface between the web host and a module (a C ABI).
 *
 * The host loads a module (a shared library), calls GetExtensionVersion once, HttpExtensionProc
 * for every request and TerminateExtension once before it unloads the module. Each request is
 * described by one EXTENSION_CONTROL_BLOCK that the host owns; the module answers through the
 * callbacks in it.
 * Ownership: the host owns every control block and everything it points to. The block stays
 *   valid until HttpExtensionProc returns HSE_STATUS_SUCCESS or HSE_STATUS_ERROR, or, when it
 *   returns HSE_STATUS_PENDING, until the module calls DoneWithSession for it.
 * Thread use: HttpExtensionProc is called on the host's threads, many at a time. The callbacks
 *   of one block may be called from any thread, but by one thread at a time.
 * Invariants:
 *   1. lpszPathInfo and lpszQueryString are the request target exactly as the client sent it,
 *      split at the first '?': nothing is percent-decoded; the module decodes them itself.
 *   2. lpbData holds the whole request body (cbTotalBytes == cbAvailable); the host refuses a
 *      body above its limit before the module sees the request.
 *   3. The answer is the status (200 unless set), the headers added, and either the bytes
 *      written with WriteClient or one file handed over with TransmitFile. The host sends it
 *      only after the request is finished (success, error or DoneWithSession).
 *   4. After TerminateExtension returns, the module calls back into no control block.
 */
#ifndef KELVANE_PLATFORM_ISAPI_ISAPI_H
#define KELVANE_PLATFORM_ISAPI_ISAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HSE_VERSION_MAJOR 1
#define HSE_VERSION_MINOR 0
#define HSE_MAKE_VERSION(major, minor) ((uint32_t)(((major) << 16) | (minor)))
#define HSE_MAX_EXT_DLL_NAME_LEN 256

/* Return values of HttpExtensionProc and the status argument of DoneWithSession. */
#define HSE_STATUS_SUCCESS 1
#define HSE_STATUS_ERROR 4
#define HSE_STATUS_PENDING 3

/* Flags of TerminateExtension: the host always unloads the module afterwards. */
#define HSE_TERM_MUST_UNLOAD 1

typedef void* HCONN;

typedef struct HSE_VERSION_INFO {
  uint32_t dwExtensionVersion;                      /* HSE_MAKE_VERSION of the module's ABI */
  char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN]; /* zero-terminated description */
} HSE_VERSION_INFO;

typedef struct EXTENSION_CONTROL_BLOCK EXTENSION_CONTROL_BLOCK;

struct EXTENSION_CONTROL_BLOCK {
  uint32_t cbSize;    /* sizeof(EXTENSION_CONTROL_BLOCK) as the host was built */
  uint32_t dwVersion; /* HSE_MAKE_VERSION(HSE_VERSION_MAJOR, HSE_VERSION_MINOR) */
  HCONN ConnID;       /* the host's handle of this request; pass it to every callback */

  const char* lpszMethod;      /* "GET", "POST", ... */
  const char* lpszPathInfo;    /* raw path, "/files/a%20b.pdf" */
  const char* lpszQueryString; /* raw query without '?', "" when none */
  const char* lpszContentType; /* the Content-Type header, "" when none */
  uint64_t cbTotalBytes;       /* body length */
  uint64_t cbAvailable;        /* bytes at lpbData; equals cbTotalBytes */
  const uint8_t* lpbData;      /* the body; not zero-terminated */

  /* Copies a server variable (REQUEST_METHOD, PATH_INFO, QUERY_STRING, CONTENT_TYPE,
   * CONTENT_LENGTH, REMOTE_ADDR, SERVER_NAME, SERVER_PORT, SERVER_PROTOCOL) or a request
   * header (HTTP_ followed by the header name upper-cased with '-' as '_', HTTP_USER_AGENT)
   * into buffer, zero-terminated. *size holds the buffer size on entry and the needed size,
   * terminator included, on return. Returns 1 when copied, 0 when the variable is unknown or
   * the buffer is too small (then *size says how much is needed; 0 for unknown). */
  int (*GetServerVariable)(HCONN conn, const char* name, char* buffer, uint32_t* size);

  /* Sets the answer's status code (100..599). Returns 1, or 0 for a code out of range. */
  int (*SetStatus)(HCONN conn, uint32_t status);

  /* Adds an answer header. Name and value must not hold CR or LF. Returns 1, or 0 if refused. */
  int (*AddHeader)(HCONN conn, const char* name, const char* value);

  /* Appends *bytes bytes to the answer body. Returns 1; *bytes is left as the count taken. */
  int (*WriteClient)(HCONN conn, const void* data, uint32_t* bytes, uint32_t reserved);

  /* Makes the open, readable file fd of size bytes the answer body in place of anything
   * written. The host owns fd from then on, also when it returns 0. */
  int (*TransmitFile)(HCONN conn, int fd, uint64_t size);

  /* Ends a request for which HttpExtensionProc returned HSE_STATUS_PENDING. status is
   * HSE_STATUS_SUCCESS (send the answer) or HSE_STATUS_ERROR (answer 500). The block is not
   * touched again afterwards. */
  void (*DoneWithSession)(HCONN conn, uint32_t status);
};

typedef int (*PFN_GETEXTENSIONVERSION)(HSE_VERSION_INFO* pVer);
typedef uint32_t (*PFN_HTTPEXTENSIONPROC)(EXTENSION_CONTROL_BLOCK* pECB);
typedef int (*PFN_TERMINATEEXTENSION)(uint32_t dwFlags);

/* The module's exports. GetExtensionVersion returns nonzero when the module is ready. */
int GetExtensionVersion(HSE_VERSION_INFO* pVer);
uint32_t HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB);
int TerminateExtension(uint32_t dwFlags);

#ifdef __cplusplus
}
#endif

#endif /* KELVANE_PLATFORM_ISAPI_ISAPI_H */
