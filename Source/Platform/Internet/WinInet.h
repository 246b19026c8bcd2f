#pragma once
// The Windows Internet API (WinINet) for HTTP and HTTPS in asynchronous mode, on libcurl, which
// is opened at the first transfer (a machine without it fails every request with
// ERROR_INTERNET_INTERNAL_ERROR).
//
// One transfer thread of the stand-in drives every request, whatever session it belongs to: it
// keeps idle connections open for reuse (HTTP/1.1 keep-alive), decodes chunked bodies, follows
// redirects to http and https locations only and at most 10 deep, keeps one in-memory cookie
// jar for the process (cookies that servers set, and those of InternetSetCookieW) and, for
// INTERNET_OPEN_TYPE_PRECONFIG, takes its proxies from the usual environment variables
// (http_proxy, https_proxy, all_proxy, no_proxy). HTTPS certificates are checked against the
// system's trust store and the machine's own store: every PEM file in "certificates/root"
// under the stand-in's root folder is a trusted authority, as soon as it is there.
//
// Only asynchronous sessions exist (INTERNET_FLAG_ASYNC). A handle's status callback is its
// parent's when it is created; InternetSetStatusCallback changes one handle only. Where a
// notification is sent:
// - INTERNET_STATUS_HANDLE_CREATED, on the calling thread inside InternetConnectA and
//   HttpOpenRequestA; the INTERNET_ASYNC_RESULT names the new handle in dwResult.
// - INTERNET_STATUS_RECEIVING_RESPONSE and INTERNET_STATUS_RESPONSE_RECEIVED (a DWORD with the
//   bytes received) on the transfer thread when a response's headers arrive, and
//   INTERNET_STATUS_RESPONSE_RECEIVED once more for every read that returns body bytes: on the
//   calling thread inside InternetReadFileExA, or on the transfer thread before the
//   INTERNET_STATUS_REQUEST_COMPLETE of a read that was pending.
// - INTERNET_STATUS_REQUEST_COMPLETE (an INTERNET_ASYNC_RESULT: dwResult TRUE, or FALSE with
//   the error in dwError) on the transfer thread, once for each call that failed with
//   ERROR_IO_PENDING. HttpSendRequestA always does; it completes when the final response's
//   headers are in (the body may still be on its way).
// - INTERNET_STATUS_HANDLE_CLOSING (the HINTERNET) on the transfer thread, after
//   InternetCloseHandle: for the handle's children first, then for the handle. It is the last
//   notification of a handle: none is sent after InternetCloseHandle has returned, and it waits
//   for those still running on other threads.
#include "Platform/Core/LastError.h"
#include "Platform/Core/Types.h"

typedef void* HINTERNET;
typedef WORD INTERNET_PORT;

typedef void(CALLBACK* INTERNET_STATUS_CALLBACK)(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID information,
                                                 DWORD informationLength);
#define INTERNET_INVALID_STATUS_CALLBACK (reinterpret_cast<INTERNET_STATUS_CALLBACK>(static_cast<intptr_t>(-1)))

typedef struct {
    DWORD_PTR dwResult;
    DWORD dwError;
} INTERNET_ASYNC_RESULT, *LPINTERNET_ASYNC_RESULT;

typedef struct _INTERNET_BUFFERSA {
    DWORD dwStructSize;  // sizeof(INTERNET_BUFFERSA)
    struct _INTERNET_BUFFERSA* Next;
    LPCSTR lpcszHeader;
    DWORD dwHeadersLength;
    DWORD dwHeadersTotal;
    LPVOID lpvBuffer;
    DWORD dwBufferLength;
    DWORD dwBufferTotal;
    DWORD dwOffsetLow;
    DWORD dwOffsetHigh;
} INTERNET_BUFFERSA, *LPINTERNET_BUFFERSA;

typedef enum {
    INTERNET_SCHEME_UNKNOWN = -1,
    INTERNET_SCHEME_DEFAULT = 0,
    INTERNET_SCHEME_FTP = 1,
    INTERNET_SCHEME_GOPHER = 2,
    INTERNET_SCHEME_HTTP = 3,
    INTERNET_SCHEME_HTTPS = 4,
    INTERNET_SCHEME_FILE = 5,
} INTERNET_SCHEME;

typedef struct {
    DWORD dwStructSize;  // sizeof(URL_COMPONENTSA)
    LPSTR lpszScheme;
    DWORD dwSchemeLength;
    INTERNET_SCHEME nScheme;
    LPSTR lpszHostName;
    DWORD dwHostNameLength;
    INTERNET_PORT nPort;
    LPSTR lpszUserName;
    DWORD dwUserNameLength;
    LPSTR lpszPassword;
    DWORD dwPasswordLength;
    LPSTR lpszUrlPath;
    DWORD dwUrlPathLength;
    LPSTR lpszExtraInfo;
    DWORD dwExtraInfoLength;
} URL_COMPONENTSA, *LPURL_COMPONENTSA;

#define INTERNET_OPEN_TYPE_PRECONFIG 0u
#define INTERNET_OPEN_TYPE_DIRECT 1u
#define INTERNET_OPEN_TYPE_PROXY 3u

#define INTERNET_FLAG_ASYNC 0x10000000u
#define INTERNET_FLAG_RELOAD 0x80000000u
#define INTERNET_FLAG_NO_CACHE_WRITE 0x04000000u
#define INTERNET_FLAG_SECURE 0x00800000u
#define INTERNET_FLAG_KEEP_CONNECTION 0x00400000u
#define INTERNET_FLAG_NO_UI 0x00000200u

#define INTERNET_SERVICE_HTTP 3u
#define INTERNET_INVALID_PORT_NUMBER 0
#define INTERNET_DEFAULT_HTTP_PORT 80
#define INTERNET_DEFAULT_HTTPS_PORT 443

// Both in milliseconds, 60,000 unless set. The receive timeout bounds every wait for bytes from
// the server once connected: for the response's headers and between body bytes.
#define INTERNET_OPTION_CONNECT_TIMEOUT 2u
#define INTERNET_OPTION_RECEIVE_TIMEOUT 6u

#define INTERNET_STATUS_RECEIVING_RESPONSE 40u
#define INTERNET_STATUS_RESPONSE_RECEIVED 41u
#define INTERNET_STATUS_HANDLE_CREATED 60u
#define INTERNET_STATUS_HANDLE_CLOSING 70u
#define INTERNET_STATUS_REQUEST_COMPLETE 100u

#define HTTP_QUERY_CONTENT_LENGTH 5u
#define HTTP_QUERY_LAST_MODIFIED 11u
#define HTTP_QUERY_STATUS_CODE 19u
#define HTTP_QUERY_CONTENT_RANGE 68u
#define HTTP_QUERY_FLAG_NUMBER 0x20000000u
#define HTTP_QUERY_FLAG_NUMBER64 0x08000000u

#define ERROR_INTERNET_TIMEOUT 12002u
#define ERROR_INTERNET_INTERNAL_ERROR 12004u
#define ERROR_INTERNET_INVALID_URL 12005u
#define ERROR_INTERNET_UNRECOGNIZED_SCHEME 12006u
#define ERROR_INTERNET_NAME_NOT_RESOLVED 12007u
#define ERROR_INTERNET_INVALID_OPTION 12009u
#define ERROR_INTERNET_BAD_OPTION_LENGTH 12010u
#define ERROR_INTERNET_INCORRECT_HANDLE_TYPE 12018u
#define ERROR_INTERNET_INCORRECT_HANDLE_STATE 12019u
#define ERROR_INTERNET_CANNOT_CONNECT 12029u
#define ERROR_INTERNET_CONNECTION_ABORTED 12030u
#define ERROR_INTERNET_CONNECTION_RESET 12031u
#define ERROR_INTERNET_INVALID_CA 12045u
#define ERROR_HTTP_HEADER_NOT_FOUND 12150u
#define ERROR_HTTP_INVALID_SERVER_RESPONSE 12152u
#define ERROR_HTTP_INVALID_HEADER 12153u
#define ERROR_HTTP_REDIRECT_FAILED 12156u
#define ERROR_INTERNET_SECURITY_CHANNEL_ERROR 12157u

// A session. accessType INTERNET_OPEN_TYPE_PROXY takes the proxy ("host:port") and the names
// that bypass it; INTERNET_OPEN_TYPE_DIRECT uses none. Flags other than INTERNET_FLAG_ASYNC
// fail with ERROR_CALL_NOT_IMPLEMENTED, as does a session without it.
HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR proxyBypass, DWORD flags);

// The handle's previous callback; INTERNET_INVALID_STATUS_CALLBACK with ERROR_INVALID_HANDLE.
INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET handle, INTERNET_STATUS_CALLBACK callback);

// Splits a URL of the form scheme://[user[:password]@]host[:port][path][?query][#fragment]
// (length 0: up to the terminator). Each part is copied into its buffer when one is given
// (the length is its capacity; on return the part's length, ERROR_INSUFFICIENT_BUFFER when it
// does not fit), pointed into the URL when only a non-zero length is given, and skipped when
// both are zero. The path carries the query and fragment unless the extra information is asked
// for. The port is the scheme's default when the URL names none. Nothing is decoded.
// ERROR_INTERNET_UNRECOGNIZED_SCHEME or ERROR_INTERNET_INVALID_URL for what cannot be split.
BOOL InternetCrackUrlA(LPCSTR url, DWORD length, DWORD flags, LPURL_COMPONENTSA components);

// A connection handle for an HTTP server; nothing goes over the network until a request is
// sent. Port 0 means 80. Users and passwords are not supported (ERROR_INVALID_PARAMETER).
HINTERNET InternetConnectA(HINTERNET session, LPCSTR serverName, INTERNET_PORT port, LPCSTR userName, LPCSTR password,
                           DWORD service, DWORD flags, DWORD_PTR context);

// The two timeouts (a DWORD each) on a session, connection or request handle; new children
// take their parent's.
BOOL InternetSetOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength);

// A request handle. INTERNET_FLAG_SECURE asks for HTTPS; the cache flags are accepted (there
// is no cache). Without accept types no Accept header is sent. Version "HTTP/1.0" or (null)
// HTTP/1.1.
HINTERNET HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR objectName, LPCSTR version, LPCSTR referrer,
                           LPCSTR* acceptTypes, DWORD flags, DWORD_PTR context);

// Sends the request, once per request handle; it always fails with ERROR_IO_PENDING when it
// started. headers: lines "Name: value" ended by "\r\n" or "\n" (length -1: up to the
// terminator); empty lines may only end the block: one with header lines after it would end
// the request's headers on the wire early, and fails with ERROR_HTTP_INVALID_HEADER, as does a
// line without a name. The request carries the Host and User-Agent headers, the jar's cookies,
// then these lines in their order; Content-Length is added for a body unless given. The body is
// copied.
BOOL HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, LPVOID optional, DWORD optionalLength);

// A header of the final response, once HttpSendRequestA has completed: as text (the length
// without the terminator; ERROR_INSUFFICIENT_BUFFER with the length needed, terminator
// included), or with HTTP_QUERY_FLAG_NUMBER as a DWORD and HTTP_QUERY_FLAG_NUMBER64 as a
// ULONGLONG (ERROR_INVALID_DATA when it is no number of that width). ERROR_HTTP_HEADER_NOT_FOUND
// when the response has no such header. index must be null.
BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength, LPDWORD index);

// Reads body bytes into lpvBuffer (at most dwBufferLength; the count read goes back there):
// TRUE with what has arrived, TRUE with 0 at the end of the body, FALSE with the transfer's
// error once it broke off (ERROR_INTERNET_CONNECTION_ABORTED for a body that ended before its
// length, ERROR_INTERNET_TIMEOUT), or FALSE with ERROR_IO_PENDING when nothing has arrived: the
// read then completes later with INTERNET_STATUS_REQUEST_COMPLETE, and the buffer must stay
// valid until then or until the handle is closed. One read at a time.
BOOL InternetReadFileExA(HINTERNET request, LPINTERNET_BUFFERSA buffers, DWORD flags, DWORD_PTR context);

// Puts a cookie into the jar for the URL's host (host only) and path (the URL's folder unless
// the data says "path=..."). name null: data is "name=value". Attributes after the value other
// than path, domain and secure are ignored. Cookies live until the process ends.
BOOL InternetSetCookieW(LPCWSTR url, LPCWSTR name, LPCWSTR data);

#define INTERNET_CONNECTION_MODEM 0x01
#define INTERNET_CONNECTION_LAN 0x02
#define INTERNET_CONNECTION_PROXY 0x04
#define INTERNET_CONNECTION_OFFLINE 0x20
#define INTERNET_CONNECTION_CONFIGURED 0x40

// TRUE with INTERNET_CONNECTION_LAN (and INTERNET_CONNECTION_PROXY when a proxy variable is set)
// when a network interface other than loopback is up and has an address; FALSE with
// INTERNET_CONNECTION_OFFLINE otherwise. The machine's interfaces stand for the system's
// connection state; no host is asked. flags may be null.
BOOL InternetGetConnectedState(LPDWORD flags, DWORD reserved);

// Closes a handle and its children; a transfer still running is dropped. TRUE for every open
// handle; FALSE with ERROR_INVALID_HANDLE otherwise.
BOOL InternetCloseHandle(HINTERNET handle);
