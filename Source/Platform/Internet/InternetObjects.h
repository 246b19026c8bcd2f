#pragma once
// The objects behind WinINet handles, shared by the API (WinInet.cpp) and the transfer thread
// (InternetTransfer.cpp).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Internet/WinInet.h"

namespace Platform {
namespace Internet {

enum class Kind { kSession, kConnection, kRequest };

// A handle's object. Its notifications pass a gate: once the handle is closing, none starts,
// and INTERNET_STATUS_HANDLE_CLOSING waits for those still running.
struct Object {
    Object(Kind kind, DWORD_PTR context) : kind(kind), context(context) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const Kind kind;
    const DWORD_PTR context;
    HINTERNET handle = nullptr;
    std::shared_ptr<Object> parent;
    std::atomic<INTERNET_STATUS_CALLBACK> callback{nullptr};
    std::atomic<DWORD> connectTimeoutMs{60000};
    std::atomic<DWORD> receiveTimeoutMs{60000};

    std::mutex gateLock;
    std::condition_variable gateIdle;
    int callsInFlight = 0;
    bool closing = false;
};

struct Session : Object {
    explicit Session() : Object(Kind::kSession, 0) {}
    std::string agent;
    DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG;
    std::string proxy;
    std::string proxyBypass;
};

struct Connection : Object {
    explicit Connection(DWORD_PTR context) : Object(Kind::kConnection, context) {}
    std::string host;
    INTERNET_PORT port = 0;
};

// What the transfer thread needs to start a request, copied when it is sent.
struct RequestSettings {
    std::string url;
    std::string verb;
    bool http10 = false;
    std::string agent;
    std::string referrer;
    std::string accept;  // empty: no Accept header
    std::vector<std::string> headers;
    bool hasBody = false;
    std::string body;
    DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG;
    std::string proxy;
    std::string proxyBypass;
    DWORD connectTimeoutMs = 60000;
    DWORD receiveTimeoutMs = 60000;
};

// A received response header, the name as the server wrote it.
struct Header {
    std::string name;
    std::string value;
};

// Body bytes between the transfer thread and the reader: a ring that grows as needed.
class ByteQueue {
public:
    size_t Size() const { return m_size; }
    void Append(const char* bytes, size_t count);
    size_t Take(char* destination, size_t capacity);

private:
    std::vector<char> m_ring;  // a power of two in size, or empty
    size_t m_head = 0;
    size_t m_size = 0;
};

enum class RequestState {
    kOpen,       // not sent yet
    kSending,    // sent; the final response's headers are not in
    kReceiving,  // headers in; the body may still arrive
    kFinished,   // the transfer has ended (error says how)
};

struct Request : Object {
    explicit Request(DWORD_PTR context) : Object(Kind::kRequest, context) {}
    std::string verb;
    std::string path;
    std::string version;
    std::string referrer;
    std::string accept;
    DWORD flags = 0;

    // Guarded by lock.
    std::mutex lock;
    RequestState state = RequestState::kOpen;
    DWORD statusCode = 0;
    std::vector<Header> headers;  // the final response's, once state is past kSending
    ByteQueue body;
    bool paused = false;  // the transfer waits for the reader to take bytes
    LPINTERNET_BUFFERSA pendingRead = nullptr;
    DWORD error = 0;  // of the finished transfer; 0 when the body arrived whole
};

// Sends a notification through the object's gate, on the calling thread.
void Notify(Object& object, DWORD status, LPVOID information, DWORD length);
// The last notification of the object: waits until no other runs, then sends it.
void NotifyClosing(Object& object);

// The transfer thread's side, all calls queued to it (they never wait for it).
void StartTransfer(const std::shared_ptr<Request>& request, RequestSettings settings);
void ResumeTransfer(const std::shared_ptr<Request>& request);
// Ends the transfers of the objects and sends their HANDLE_CLOSING, in this order.
void CloseObjects(std::vector<std::shared_ptr<Object>> objects);
// A cookie line in the Netscape cookie-file format.
void AddCookie(std::string line);

// Bytes the transfer thread keeps per request before it waits for the reader.
constexpr size_t kQueueLimit = 1024 * 1024;
// ... and how far the reader must have drained it before the transfer goes on.
constexpr size_t kQueueResume = kQueueLimit * 3 / 4;

}  // namespace Internet
}  // namespace Platform
