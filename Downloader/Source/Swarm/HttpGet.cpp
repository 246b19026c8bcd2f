/*
 * Runs GET exchanges on the socket layer's events, with a blocking call on top. Start opens the
 * connection and gives it a GetState; OnSocketEvent feeds arriving bytes to that state's parser,
 * and at the close Finish turns the reply into one callback or into a further GET for a redirect.
 * HttpGet takes the same path with OnExchangeEvent as its callback, which finds the waiting caller
 * by serial number. Threads share the table of waiting callers, so an exchange is touched only
 * under the table's lock while it is listed there.
 */
#include "Swarm/HttpGet.h"

#include <map>
#include <mutex>

#include "System/Log/Log.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

namespace Downloader {

namespace HttpGetClient {

namespace Conn = Halvorix::Net::Conn;

namespace {

constexpr size_t kPartCapacity = 2049;

// One GET, from StartGet until its connection closes or its connect fails.
struct GetState {
    uint32_t user;
    GetCallback callback;
    size_t bodyLimit;
    // Redirects that led to this GET: 0 from StartGet, one more for each follow-up, so the limit
    // holds over the whole chain.
    uint32_t redirects;
    HttpReply::Parser parser;
};

Conn::ConnHandle Start(const std::string& url, uint32_t user, GetCallback callback, const PreSendHook& hook,
                       size_t bodyLimit, uint32_t redirects);

// Runs at the close, while OnSocketEvent still owns the state. A follow-up GET allocates a state
// of its own and takes over the user value, callback and body limit, but not the hook.
void Finish(GetState* state) {
    HttpReply::Parser::Result result = state->parser.Finish();
    const uint32_t status = result.status;
    if (status >= 300 && status < 400) {
        // A redirect reports through the GET that follows it.
        if (!HttpReply::AcceptRedirect(result.redirect, state->redirects) ||
            Start(result.redirect, state->user, state->callback, nullptr, state->bodyLimit, state->redirects + 1) == 0)
            state->callback(kGetFinished, status, state->user, nullptr, -1);
    } else if (result.failed) {
        state->callback(kGetFinished, status, state->user, nullptr, -1);
    } else if (result.hasBody) {
        state->callback(kGetFinished, status, state->user, result.body.data(), int64_t(result.body.size()));
    } else {
        // A length of 0 is still a success: a 404 comes through here with its status and no data,
        // and HttpGet returns true for it.
        state->callback(kGetFinished, status, state->user, nullptr, 0);
    }
}

// The state lives until ConnectFailed or Closed, which delete it after reporting; nothing may use
// it after them.
bool OnSocketEvent(Conn::ConnHandle handle, const sockaddr_in&, Conn::ConnEvent event, void* owner, const uint8_t* data,
                   uint32_t* length) {
    auto* state = static_cast<GetState*>(owner);
    switch (event) {
    case Conn::Connected:
        state->callback(kGetConnected, 0, state->user, nullptr, 0);
        break;
    case Conn::ConnectFailed:
        state->callback(kGetConnectFailed, 0, state->user, nullptr, 0);
        delete state;
        break;
    case Conn::Data:
        state->parser.Feed(reinterpret_cast<const char*>(data), *length);
        if (state->parser.Failed())
            Conn::Close(handle);  // the close reports the failure; the rest of the body is not read
        break;
    case Conn::Closed:
        Finish(state);
        delete state;
        break;
    }
    return true;
}

Conn::ConnHandle Start(const std::string& url, uint32_t user, GetCallback callback, const PreSendHook& hook,
                       size_t bodyLimit, uint32_t redirects) {
    auto* state = new GetState{user, callback, bodyLimit, redirects, HttpReply::Parser(bodyLimit)};
    uint32_t address = 0;
    uint32_t port = 0;
    std::string request;
    BuildGetRequest(url, address, port, request);
    Conn::SetConnectTimeout(0);
    // Raised for this one connect; the matching -1 comes before the handle is tested, so both
    // outcomes undo it.
    Conn::AddImmediateConnects(1);
    const Conn::ConnHandle handle = Conn::Connect(address, uint16_t(port), OnSocketEvent, state);
    Conn::AddImmediateConnects(-1);
    if (handle == 0) {
        delete state;
        return 0;
    }
    if (hook)
        hook(handle, request);
    request.resize(std::min(request.size(), kRequestCapacity));
    Conn::Send(handle, request.data(), uint32_t(request.size()));
    return handle;
}

// The exchanges of HttpGet in progress, by serial number; each caller waits for its own, so
// announces of several engines never wait on each other, and a late event of an abandoned
// exchange finds nothing.
struct Exchange {
    bool done = false;
    bool error = false;
    uint32_t status = 0;
    int64_t startMs = 0;
    uint32_t connectMs = 0;
    std::string body;
};

struct Exchanges {
    std::mutex lock;
    uint32_t serial = 0;
    std::map<uint32_t, Exchange*> running;
};

Exchanges& TheExchanges() {
    static Exchanges* exchanges = new Exchanges;  // late socket events may still arrive at exit
    return *exchanges;
}

void OnExchangeEvent(uint32_t event, uint32_t status, uint32_t user, const char* data, int64_t length) {
    Exchanges& exchanges = TheExchanges();
    std::lock_guard<std::mutex> guard(exchanges.lock);
    // An exchange that is already done ignores further events, so its first outcome stands.
    const auto found = exchanges.running.find(user);
    if (found == exchanges.running.end() || found->second->done)
        return;
    Exchange& exchange = *found->second;
    const int64_t now = Time::GetMilliseconds();
    if (event == kGetConnected) {
        exchange.connectMs = uint32_t(now - exchange.startMs);
        // With the clock restarted, a connect after a redirect counts from the previous one:
        // connects at 30 ms and 230 ms leave connectMs at 200.
        exchange.startMs = now;
    } else if (event == kGetConnectFailed) {
        exchange.connectMs = uint32_t(now - exchange.startMs);
        exchange.done = exchange.error = true;
        exchange.status = status;
    } else if (length >= 0) {
        if (data)
            exchange.body.append(data, size_t(length));
        exchange.done = true;
        exchange.status = status;
    } else {
        // The status stays 0 here, even for a 302 that could not be followed.
        exchange.done = exchange.error = true;
    }
}

}  // namespace

void BuildGetRequest(const std::string& url, uint32_t& address, uint32_t& port, std::string& request) {
    std::string host;
    std::string path;
    (void)HttpReply::SplitHttpUrl(url, port, host, kPartCapacity, path, kPartCapacity);  // as far as it went
    address = Conn::ResolveHost(host.c_str());
    request = HttpReply::FormatGetRequest(path, host);
    request.resize(std::min(request.size(), kRequestCapacity - 1));
}

Conn::ConnHandle StartGet(const std::string& url, uint32_t user, GetCallback callback, const PreSendHook& hook,
                          size_t bodyLimit) {
    return Start(url, user, callback, hook, bodyLimit, 0);
}

void CloseGet(Conn::ConnHandle handle) {
    if (handle != 0)
        Conn::Close(handle);
}

bool HttpGet(const std::string& url, std::string& body, const std::atomic<uint8_t>* cancel, uint32_t* status,
             uint32_t* connectMs, const PreSendHook& hook, size_t bodyLimit) {
    Exchanges& exchanges = TheExchanges();
    // Lives on this stack while the table points to it, so every way out of the wait must pass the
    // erase below.
    Exchange exchange;
    exchange.startMs = Time::GetMilliseconds();
    std::unique_lock<std::mutex> guard(exchanges.lock);
    const uint32_t serial = ++exchanges.serial;
    exchanges.running[serial] = &exchange;
    // The mutex is not recursive: an event raised inside StartGet would deadlock on it.
    guard.unlock();
    // Its events may come from inside, when the connect completes at once.
    const Conn::ConnHandle handle = StartGet(url, serial, OnExchangeEvent, hook, bodyLimit);
    guard.lock();
    if (handle == 0)
        exchange.error = true;
    while (!exchange.error && !exchange.done) {
        if (cancel && *cancel) {
            exchange.error = true;
            break;
        }
        // Released during the sleep so that OnExchangeEvent can store its result.
        guard.unlock();
        (void)Thread::Sleep(10);  // always true
        guard.lock();
    }
    // Erased before the close, so an event the close raises finds no entry. From here on no other
    // thread can reach the exchange, and its fields are read without the lock.
    exchanges.running.erase(serial);
    guard.unlock();
    CloseGet(handle);
    Log::Flush(0);
    if (connectMs)
        *connectMs = exchange.connectMs;
    body.swap(exchange.body);
    if (status)
        *status = exchange.status;
    return !exchange.error;
}

}  // namespace HttpGetClient

}  // namespace Downloader
