// The transfer thread of the WinINet stand-in: one libcurl multi handle drives every request.
// Everything that touches libcurl runs on this thread; the API queues commands to it and it
// sends the asynchronous notifications, never from inside a libcurl callback (they are kept in
// an outbox until libcurl has returned).
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#include "Platform/Internet/InternetObjects.h"
#include "Platform/Core/Root.h"
#include "Platform/Core/SharedObject.h"

namespace Platform {
namespace Internet {
namespace {

using Clock = std::chrono::steady_clock;

// Redirects followed per request, as a browser would.
constexpr long kMaxRedirects = 10;
// libcurl's receive buffer: bigger than a reader's block, so one socket read fills several.
constexpr long kReceiveBufferSize = 128 * 1024;

// libcurl is opened when the first transfer starts, as Windows loads wininet.dll: a program that
// never goes on line maps none of it, nor the TLS, Kerberos, LDAP and SSH libraries it needs.
struct CurlCalls {
    // The types come from curl.h's own declarations, so a call through the table takes the same
    // arguments as a direct one. A function added here also needs its BindSymbol line in LoadCurl,
    // or its pointer stays null.
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_multi_init) multi_init = nullptr;
    decltype(&curl_share_init) share_init = nullptr;
    decltype(&curl_share_setopt) share_setopt = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    // Variadic, so the compiler converts no argument to the type an option expects: number options
    // must be passed as long or curl_off_t explicitly, hence the 1L and the casts in Start.
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&curl_multi_perform) multi_perform = nullptr;
    decltype(&curl_multi_poll) multi_poll = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&curl_easy_pause) easy_pause = nullptr;
    decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_multi_info_read) multi_info_read = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_multi_timeout) multi_timeout = nullptr;
};

// Null when the library is not installed or lacks a function; kept open for the process.
const CurlCalls* LoadCurl() {
    // A local static is initialised once even when threads race here, and a failure is kept too: a
    // null result is not tried again later in the process.
    static const CurlCalls* loaded = []() -> const CurlCalls* {
        // RTLD_NOW makes a library with unresolved symbols fail here instead of at some later
        // call; RTLD_LOCAL keeps its names from resolving those of libraries loaded afterwards.
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return nullptr;
        static CurlCalls calls;
        // The chain stops at the first function that is missing. The table may then be half
        // filled, but null is returned in its place, so callers see either a complete table or
        // none.
        const bool bound =
               BindSymbol(library, "curl_global_init", &calls.global_init) &&
               BindSymbol(library, "curl_multi_init", &calls.multi_init) &&
               BindSymbol(library, "curl_share_init", &calls.share_init) &&
               BindSymbol(library, "curl_share_setopt", &calls.share_setopt) &&
               BindSymbol(library, "curl_easy_init", &calls.easy_init) &&
               BindSymbol(library, "curl_easy_setopt", &calls.easy_setopt) &&
               BindSymbol(library, "curl_multi_wakeup", &calls.multi_wakeup) &&
               BindSymbol(library, "curl_multi_perform", &calls.multi_perform) &&
               BindSymbol(library, "curl_multi_poll", &calls.multi_poll) &&
               BindSymbol(library, "curl_slist_append", &calls.slist_append) &&
               BindSymbol(library, "curl_multi_add_handle", &calls.multi_add_handle) &&
               BindSymbol(library, "curl_easy_pause", &calls.easy_pause) &&
               BindSymbol(library, "curl_multi_remove_handle", &calls.multi_remove_handle) &&
               BindSymbol(library, "curl_easy_cleanup", &calls.easy_cleanup) &&
               BindSymbol(library, "curl_slist_free_all", &calls.slist_free_all) &&
               BindSymbol(library, "curl_multi_info_read", &calls.multi_info_read) &&
               BindSymbol(library, "curl_easy_getinfo", &calls.easy_getinfo) &&
               BindSymbol(library, "curl_multi_timeout", &calls.multi_timeout);
        return bound ? &calls : nullptr;
    }();
    return loaded;
}

// Only once LoadCurl has given the calls.
const CurlCalls& Curl() {
    return *LoadCurl();
}

// One request's run through libcurl, owned by m_active from Start to Finish or Drop and used on
// the transfer thread alone. libcurl holds raw pointers to it (header, body and prereq data,
// CURLINFO_PRIVATE), so it must stay at one address until Release has removed the easy handle.
struct Transfer {
    std::shared_ptr<Request> request;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    DWORD receiveTimeoutMs = 60000;
    bool connected = false;  // the receive timeout counts from here
    Clock::time_point lastActivity;
    // The response whose headers arrive (a redirect or an interim one may come first).
    DWORD status = 0;
    // Filled line by line in OnHeader, emptied at each new status line and moved into the Request
    // by DeliverHeaders.
    std::vector<Header> headers;
    DWORD headerBytes = 0;
    // Set by DeliverHeaders, and checked by OnHeader, OnBody and Finish so that the headers are
    // handed over once per transfer.
    bool headersFinal = false;
};

// A notification to send once libcurl has returned.
struct Outgoing {
    // Shared ownership keeps the object alive until Flush has sent the notification, even when its
    // Transfer is already gone.
    std::shared_ptr<Object> object;
    DWORD status;
    INTERNET_ASYNC_RESULT result;
    DWORD count;
};

// One queued call to the transfer thread; which fields carry something depends on the type. The
// functions at the end of the file fill it by position, so the order of the fields matters.
struct Command {
    enum Type { kStart, kResume, kClose, kCookie } type;
    std::shared_ptr<Request> request;
    RequestSettings settings;
    std::vector<std::shared_ptr<Object>> objects;
    std::string cookie;
};

// Turns libcurl's result into the WinINet error that the request reports. Codes not listed, among
// them the CURLE_FAILED_INIT that Start uses without libcurl, become
// ERROR_INTERNET_INTERNAL_ERROR.
DWORD ErrorOf(CURLcode code) {
    switch (code) {
    case CURLE_OK:
        return 0;
    case CURLE_OPERATION_TIMEDOUT:
        return ERROR_INTERNET_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
        return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_SEND_ERROR:
        return ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
        return ERROR_INTERNET_INVALID_CA;
    case CURLE_SSL_CONNECT_ERROR:
        return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_TOO_MANY_REDIRECTS:
    // Start limits redirects to http and https, so a redirect to ftp, for instance, ends with this
    // code.
    case CURLE_UNSUPPORTED_PROTOCOL:
        return ERROR_HTTP_REDIRECT_FAILED;
    case CURLE_URL_MALFORMAT:
        return ERROR_INTERNET_INVALID_URL;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
        return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    default:
        return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

// Header names compare without regard to case, as HTTP requires: "location" from a server matches
// "Location".
bool HasHeaderNamed(const std::vector<Header>& headers, const char* name) {
    for (const Header& header : headers) {
        if (strcasecmp(header.name.c_str(), name) == 0) {
            return true;
        }
    }
    return false;
}

// Authorities of the machine's own store, added to the system's for every HTTPS connection.
CURLcode AddMachineTrust(CURL*, void* context, void*) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::path(GetRootFolder()) / "certificates" / "root";
    // With the error_code overload a missing folder gives an empty range instead of an exception,
    // which must not pass through libcurl's C code. The connection then goes on with the
    // authorities already in the store.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".pem" && entry.is_regular_file(error)) {
            // A file that does not load trusts nothing; the handshake then fails as it would.
            (void)X509_STORE_load_file(store, entry.path().c_str());
        }
    }
    return CURLE_OK;
}

class Engine {
public:
    // Without libcurl the engine still runs: every request fails as a send that could not be
    // made.
    Engine() : m_online(LoadCurl() != nullptr) {
        // Must come before the thread starts: Run uses m_multi without a lock, and from then on
        // the share and the cookie jar are the thread's as well.
        if (m_online)
            StartCurl();
        m_thread = std::thread([this] { Run(); });
    }

    // Callable from any thread, including the transfer thread inside a notification callback,
    // because Run holds no lock while it executes commands or sends notifications. Commands run in
    // the order posted; after Stop they are dropped.
    void Post(Command command) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_stopped) {
                return;
            }
            m_commands.push_back(std::move(command));
        }
        // Outside the block above on purpose: offline, Wake takes m_lock itself, and the mutex is
        // not recursive.
        Wake();
    }

    // At process exit: transfers still running are left as they are.
    void Stop() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stopped = true;
        }
        Wake();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    void StartCurl() {
        Curl().global_init(CURL_GLOBAL_DEFAULT);
        m_multi = Curl().multi_init();
        m_share = Curl().share_init();
        // Transfers and the jar handle share one cookie store. The share has no lock callbacks,
        // which holds as long as a single thread works with it.
        Curl().share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        // An easy handle that never transfers anything. It gives AddCookie's lines a way into the
        // shared store, and setting COOKIEFILE turns its cookie engine on.
        m_jar = Curl().easy_init();
        Curl().easy_setopt(m_jar, CURLOPT_SHARE, m_share);
        Curl().easy_setopt(m_jar, CURLOPT_COOKIEFILE, "");
    }

    void Wake() {
        if (m_online) {
            // One of the few libcurl functions that may be called from another thread. A wake-up
            // that arrives before the poll is remembered and makes the next poll return at once,
            // so it is not lost.
            Curl().multi_wakeup(m_multi);
        } else {
            std::lock_guard<std::mutex> hold(m_lock);
            m_wake.notify_all();
        }
    }

    // Each round takes the queued commands, lets libcurl work, ends what is finished or late,
    // sends the notifications and then sleeps until the next deadline or wake-up. Commands still
    // queued when Stop is seen are not executed.
    void Run() {
        for (;;) {
            std::deque<Command> work;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                if (m_stopped) {
                    return;
                }
                // Swapping empties the queue in one step, so the commands run without m_lock and
                // can lead to further calls of Post.
                work.swap(m_commands);
            }
            for (Command& command : work) {
                Execute(command);
            }
            // Sends what the commands themselves produced, such as the failure of a start without
            // libcurl, before the offline branch goes to sleep.
            Flush();
            if (!m_online) {
                std::unique_lock<std::mutex> hold(m_lock);
                m_wake.wait(hold, [this] { return m_stopped || !m_commands.empty(); });
                continue;
            }
            int running = 0;
            Curl().multi_perform(m_multi, &running);
            CollectFinished();
            EnforceReceiveTimeouts();
            Flush();
            Curl().multi_poll(m_multi, nullptr, 0, NextWaitMs(), nullptr);
        }
    }

    void Execute(Command& command) {
        switch (command.type) {
        case Command::kStart:
            Start(command.request, command.settings);
            break;
        case Command::kResume:
            Resume(command.request.get());
            break;
        case Command::kClose:
            for (const auto& object : command.objects) {
                if (object->kind == Kind::kRequest) {
                    // First the transfer goes, so that libcurl delivers nothing more for this
                    // request. Then Flush sends what was already queued, because NotifyClosing has
                    // to be the object's last notification.
                    Drop(static_cast<Request*>(object.get()));
                }
                Flush();
                NotifyClosing(*object);
            }
            break;
        case Command::kCookie:
            if (m_online) {
                Curl().easy_setopt(m_jar, CURLOPT_COOKIELIST, command.cookie.c_str());
            }
            break;
        }
    }

    void Start(const std::shared_ptr<Request>& request, const RequestSettings& settings) {
        {
            // The request may have been closed between being sent and this command being reached;
            // it then gets no transfer.
            std::lock_guard<std::mutex> hold(request->gateLock);
            if (request->closing) {
                return;
            }
        }
        auto transfer = std::make_unique<Transfer>();
        transfer->request = request;
        transfer->receiveTimeoutMs = settings.receiveTimeoutMs;
        transfer->lastActivity = Clock::now();
        if (!m_online) {
            // The reference is taken before the move empties the pointer. Finish expects the
            // transfer in m_active and erases it there; with no easy handle, Release has nothing
            // to undo.
            Transfer& failed = *transfer;
            m_active[request.get()] = std::move(transfer);
            Finish(failed, CURLE_FAILED_INIT);
            return;
        }
        CURL* easy = Curl().easy_init();
        transfer->easy = easy;
        Curl().easy_setopt(easy, CURLOPT_URL, settings.url.c_str());
        Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        Curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        Curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        Curl().easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
        // Keeps libcurl from using signals for its timeouts, which would affect the whole process
        // and not just this thread.
        Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        Curl().easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
        Curl().easy_setopt(easy, CURLOPT_HTTP_VERSION, settings.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
        Curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(settings.connectTimeoutMs));
        Curl().easy_setopt(easy, CURLOPT_SHARE, m_share);
        Curl().easy_setopt(easy, CURLOPT_COOKIEFILE, "");
        Curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        Curl().easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);  // the machine's store may change
        Curl().easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddMachineTrust);
        if (!settings.agent.empty()) {
            Curl().easy_setopt(easy, CURLOPT_USERAGENT, settings.agent.c_str());
        }
        if (!settings.referrer.empty()) {
            Curl().easy_setopt(easy, CURLOPT_REFERER, settings.referrer.c_str());
        }
        if (settings.accessType == INTERNET_OPEN_TYPE_DIRECT) {
            Curl().easy_setopt(easy, CURLOPT_PROXY, "");
        } else if (settings.accessType == INTERNET_OPEN_TYPE_PROXY) {
            Curl().easy_setopt(easy, CURLOPT_PROXY, settings.proxy.c_str());
            Curl().easy_setopt(easy, CURLOPT_NOPROXY, settings.proxyBypass.c_str());
        }
        // HEAD sends no body. A GET without one needs no option, being libcurl's default.
        // Everything else goes out as a POST with its size and bytes, and verbs other than POST
        // replace the method's name: a PUT of 10 bytes sets size 10, the bytes, then CUSTOMREQUEST
        // "PUT".
        if (settings.verb == "HEAD") {
            Curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (settings.verb != "GET" || settings.hasBody) {
            // The size has to be set before COPYPOSTFIELDS, which copies that many bytes;
            // otherwise the body would end at its first zero byte. The copy is needed because the
            // settings go away with the command.
            Curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(settings.body.size()));
            Curl().easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, settings.body.c_str());
            if (settings.verb != "POST") {
                Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, settings.verb.c_str());
            }
        }
        // A name with nothing after the colon tells libcurl to leave out the header it would add
        // itself. "Expect:" below does the same for "Expect: 100-continue", which can hold a body
        // back while waiting for an interim answer.
        transfer->headerList =
            Curl().slist_append(nullptr, settings.accept.empty() ? "Accept:" : ("Accept: " + settings.accept).c_str());
        transfer->headerList = Curl().slist_append(transfer->headerList, "Expect:");
        for (const std::string& line : settings.headers) {
            transfer->headerList = Curl().slist_append(transfer->headerList, line.c_str());
        }
        Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);
        Curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
        Curl().easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
        Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
        Curl().easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        Curl().easy_setopt(easy, CURLOPT_PREREQFUNCTION, &OnConnected);
        Curl().easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
        Curl().easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
        Curl().multi_add_handle(m_multi, easy);
        // Moving the pointer does not move the Transfer, so the addresses given to libcurl above
        // stay valid. The key is a raw pointer, but the Transfer's shared_ptr keeps the Request
        // alive while the entry exists.
        m_active[request.get()] = std::move(transfer);
    }

    // Does nothing when the transfer has already ended. Restarting the clock keeps the time spent
    // waiting for the reader out of the receive timeout.
    void Resume(Request* request) {
        auto found = m_active.find(request);
        if (found != m_active.end()) {
            found->second->lastActivity = Clock::now();
            // libcurl may call OnBody from inside this call with the data it held back. OnBody
            // takes the request's lock, so that lock must not be held here.
            Curl().easy_pause(found->second->easy, CURLPAUSE_CONT);
        }
    }

    // A closed request's transfer ends without a word.
    void Drop(Request* request) {
        auto found = m_active.find(request);
        if (found != m_active.end()) {
            Release(*found->second);
            m_active.erase(found);
        }
    }

    void Release(Transfer& transfer) {
        if (transfer.easy == nullptr) {
            return;  // never started: libcurl is not there
        }
        // The handle leaves the multi before it is cleaned up, and the header list is freed last
        // because the handle refers to it until then.
        Curl().multi_remove_handle(m_multi, transfer.easy);
        Curl().easy_cleanup(transfer.easy);
        Curl().slist_free_all(transfer.headerList);
        transfer.easy = nullptr;
        transfer.headerList = nullptr;
    }

    void CollectFinished() {
        int left = 0;
        while (CURLMsg* message = Curl().multi_info_read(m_multi, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            Transfer* transfer = nullptr;
            // Gives back the Transfer that Start stored with CURLOPT_PRIVATE.
            Curl().easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&transfer));
            // The result is passed by value: Finish removes the easy handle, and the message is
            // not valid after that.
            Finish(*transfer, message->data.result);
        }
    }

    // Covers silence after the connection is made; until then CURLOPT_CONNECTTIMEOUT_MS applies. A
    // paused transfer is left out, since there the reader is the slow side.
    void EnforceReceiveTimeouts() {
        const Clock::time_point now = Clock::now();
        std::vector<Transfer*> late;
        for (auto& [request, transfer] : m_active) {
            if (transfer->connected && !IsPaused(*transfer) &&
                now - transfer->lastActivity >= std::chrono::milliseconds(transfer->receiveTimeoutMs)) {
                // Collected first and finished afterwards, because Finish erases from m_active and
                // would invalidate this loop's iterator.
                late.push_back(transfer.get());
            }
        }
        for (Transfer* transfer : late) {
            Finish(*transfer, CURLE_OPERATION_TIMEDOUT);
        }
    }

    static bool IsPaused(Transfer& transfer) {
        // The reader's side shares this flag, unlike the Transfer's own fields, which need no
        // lock.
        std::lock_guard<std::mutex> hold(transfer.request->lock);
        return transfer.request->paused;
    }

    // The shortest of libcurl's own timer, the receive deadlines and one second; 0 when commands
    // are waiting. libcurl gives -1 when it has no timer, which becomes 1000.
    long NextWaitMs() {
        long wait = 1000;
        Curl().multi_timeout(m_multi, &wait);
        if (wait < 0 || wait > 1000) {
            wait = 1000;
        }
        const Clock::time_point now = Clock::now();
        for (auto& [request, transfer] : m_active) {
            if (transfer->connected) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    transfer->lastActivity + std::chrono::milliseconds(transfer->receiveTimeoutMs) - now);
                // The cast drops fractions, so 1 ms is added to avoid waking just before the
                // deadline: 0.4 ms left becomes 0, then 1. A deadline 5 ms past gives -4 and is
                // raised to 0.
                wait = std::min<long>(wait, std::max<long>(long(left.count()) + 1, 0));
            }
        }
        std::lock_guard<std::mutex> hold(m_lock);
        return m_commands.empty() ? wait : 0;
    }

    // Ends a transfer with or without an error and erases it from m_active: the reference passed
    // in is dead on return.
    void Finish(Transfer& transfer, CURLcode code) {
        const DWORD error = ErrorOf(code);
        // A copy, not a reference: the erase at the end destroys the Transfer, and the Request
        // must outlive it.
        std::shared_ptr<Request> request = transfer.request;
        Release(transfer);
        // Has to happen before the lock below is taken, because DeliverHeaders takes the same one.
        if (!transfer.headersFinal && error == 0) {
            DeliverHeaders(transfer);  // a response without body
        }
        {
            std::lock_guard<std::mutex> hold(request->lock);
            const bool headersIn = request->state != RequestState::kSending;
            request->state = RequestState::kFinished;
            request->error = error;
            // Three endings. Without headers the send itself fails with the error. With headers
            // and a waiting read, that read completes with 0 bytes: TRUE marks the end of the
            // body, FALSE a broken transfer. With headers and no read, nothing is sent, and state
            // and error hold the outcome.
            if (!headersIn) {
                Queue(request, INTERNET_STATUS_REQUEST_COMPLETE, {FALSE, error});
            } else if (LPINTERNET_BUFFERSA read = request->pendingRead) {
                request->pendingRead = nullptr;
                read->dwBufferLength = 0;
                Queue(request, INTERNET_STATUS_REQUEST_COMPLETE, {error ? DWORD_PTR(FALSE) : DWORD_PTR(TRUE), error});
            }
        }
        m_active.erase(request.get());
    }

    // Request lock held or not: Queue only touches the outbox, which is this thread's.
    void Queue(const std::shared_ptr<Request>& request, DWORD status, INTERNET_ASYNC_RESULT result, DWORD count = 0) {
        m_outbox.push_back({request, status, result, count});
    }

    void Flush() {
        std::vector<Outgoing> outbox;
        // The outbox is emptied before the first callback runs, so each entry is sent once. The
        // results live in the local vector, which keeps the pointers given to Notify valid during
        // the call.
        outbox.swap(m_outbox);
        for (Outgoing& each : outbox) {
            if (each.status == INTERNET_STATUS_REQUEST_COMPLETE) {
                Notify(*each.object, each.status, &each.result, sizeof(each.result));
            } else if (each.status == INTERNET_STATUS_RESPONSE_RECEIVED) {
                Notify(*each.object, each.status, &each.count, sizeof(each.count));
            } else {
                Notify(*each.object, each.status, nullptr, 0);
            }
        }
    }

    // The final response's headers are in: the send completes.
    void DeliverHeaders(Transfer& transfer) {
        // Reached from OnHeader at the blank line that ends the final headers, or from OnBody or
        // Finish when that did not happen. The caller must not hold the request's lock.
        transfer.headersFinal = true;
        {
            std::lock_guard<std::mutex> hold(transfer.request->lock);
            transfer.request->statusCode = transfer.status;
            transfer.request->headers = std::move(transfer.headers);
            transfer.request->state = RequestState::kReceiving;
        }
        Queue(transfer.request, INTERNET_STATUS_RECEIVING_RESPONSE, {0, 0});
        Queue(transfer.request, INTERNET_STATUS_RESPONSE_RECEIVED, {0, 0}, transfer.headerBytes);
        Queue(transfer.request, INTERNET_STATUS_REQUEST_COMPLETE, {TRUE, 0});
    }

    // An interim response, or a redirect that libcurl will follow, is not the final one.
    static bool IsFinal(const Transfer& transfer) {
        if (transfer.status >= 100 && transfer.status < 200) {
            return false;
        }
        // A 302 with a Location is skipped, as libcurl goes on to the next address. A 302 without
        // one has nowhere to go and is delivered, and so is a 304, which answers a conditional
        // request.
        const bool redirect = transfer.status >= 300 && transfer.status < 400 && transfer.status != 304;
        return !(redirect && HasHeaderNamed(transfer.headers, "Location"));
    }

    // Called by libcurl once per header line, the status line and the closing blank line included.
    // Returning anything but the full length would make libcurl abort the transfer.
    static size_t OnHeader(char* data, size_t size, size_t count, void* context) {
        Transfer& transfer = *static_cast<Transfer*>(context);
        const size_t length = size * count;
        transfer.lastActivity = Clock::now();
        if (transfer.headersFinal) {
            return length;  // trailers
        }
        std::string line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        // Counts the line as received, line end included: "HTTP/1.1 200 OK" with CR LF adds 17.
        // After a response that is not final the count goes back to 0, so RESPONSE_RECEIVED
        // reports the final headers alone.
        transfer.headerBytes += DWORD(length);
        // A status line starts a new response, so headers of an earlier redirect or interim one
        // are thrown away. In "HTTP/1.1 200 OK" the blank is at 8, and strtoul reads 200 from 9
        // and stops at the next blank.
        if (line.compare(0, 5, "HTTP/") == 0) {
            const size_t blank = line.find(' ');
            transfer.status =
                blank == std::string::npos ? 0 : DWORD(std::strtoul(line.c_str() + blank + 1, nullptr, 10));
            transfer.headers.clear();
        } else if (line.empty()) {
            if (IsFinal(transfer)) {
                s_current->DeliverHeaders(transfer);
            } else {
                transfer.headerBytes = 0;
            }
        } else if ((line[0] == ' ' || line[0] == '\t') && !transfer.headers.empty()) {
            // An old-style folded header: the line continues the previous value and is joined to
            // it with one space.
            transfer.headers.back().value += " " + Trimmed(line);
        } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
            transfer.headers.push_back({line.substr(0, colon), Trimmed(line.substr(colon + 1))});
        }
        return length;
    }

    static size_t OnBody(char* data, size_t size, size_t count, void* context) {
        Transfer& transfer = *static_cast<Transfer*>(context);
        const size_t length = size * count;
        transfer.lastActivity = Clock::now();
        if (!transfer.headersFinal) {
            // Before the lock below, which DeliverHeaders also takes.
            s_current->DeliverHeaders(transfer);
        }
        Request& request = *transfer.request;
        std::lock_guard<std::mutex> hold(request.lock);
        // A waiting read is served straight from libcurl's buffer and what does not fit is queued:
        // of 16384 bytes for a 4096-byte read, 4096 are copied and 12288 appended. Bytes stay in
        // order as long as a read waits only while the queue is empty.
        if (LPINTERNET_BUFFERSA read = request.pendingRead) {
            request.pendingRead = nullptr;
            const DWORD taken = DWORD(std::min<size_t>(length, read->dwBufferLength));
            std::memcpy(read->lpvBuffer, data, taken);
            read->dwBufferLength = taken;
            request.body.Append(data + taken, length - taken);
            s_current->Queue(transfer.request, INTERNET_STATUS_RESPONSE_RECEIVED, {0, 0}, taken);
            s_current->Queue(transfer.request, INTERNET_STATUS_REQUEST_COMPLETE, {TRUE, 0});
            return length;
        }
        // Checked before appending, so the queue can pass the limit by up to one block: at 1048575
        // bytes a block of 16384 is still taken. When pausing, nothing may be stored, because
        // libcurl delivers the same block again after the pause.
        if (request.body.Size() >= kQueueLimit) {
            request.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        request.body.Append(data, length);
        return length;
    }

    // libcurl calls this once the connection is ready and before the request goes out, which moves
    // the transfer from the connect timeout to the receive timeout.
    static int OnConnected(void* context, char*, char*, int, int) {
        Transfer& transfer = *static_cast<Transfer*>(context);
        transfer.connected = true;
        transfer.lastActivity = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    static std::string Trimmed(const std::string& text) {
        // " text/html" gives first 1 and last 9, so 9 characters from 1. Text of blanks alone has
        // no first and gives an empty string.
        const size_t first = text.find_first_not_of(" \t");
        return first == std::string::npos ? std::string()
                                          : text.substr(first, text.find_last_not_of(" \t") - first + 1);
    }

public:
    // For the static libcurl callbacks, whose context is a Transfer and not the engine.
    static Engine* s_current;

private:
    const bool m_online;
    // Guards m_commands and m_stopped. The other members are set up before the thread starts and
    // belong to it afterwards, apart from m_multi, which Wake also uses from other threads.
    std::mutex m_lock;
    std::condition_variable m_wake;  // offline, instead of libcurl's wake-up
    std::deque<Command> m_commands;
    bool m_stopped = false;
    CURLM* m_multi = nullptr;
    CURLSH* m_share = nullptr;
    CURL* m_jar = nullptr;
    std::map<Request*, std::unique_ptr<Transfer>> m_active;
    std::vector<Outgoing> m_outbox;
    std::thread m_thread;
};

Engine* Engine::s_current = nullptr;
std::once_flag g_engineOnce;

void StopAtExit() {
    Engine::s_current->Stop();
}

// Created on first use and kept until the process ends (it is stopped, never destroyed).
Engine& TheEngine() {
    std::call_once(g_engineOnce, [] {
        // The thread is already running before this assignment is done, but it has no commands
        // yet: Post is reached through TheEngine, after call_once has finished, so no libcurl
        // callback can find s_current null.
        Engine::s_current = new Engine;
        std::atexit(&StopAtExit);
    });
    return *Engine::s_current;
}

}  // namespace

void StartTransfer(const std::shared_ptr<Request>& request, RequestSettings settings) {
    Command command{Command::kStart, request, std::move(settings), {}, {}};
    TheEngine().Post(std::move(command));
}

void ResumeTransfer(const std::shared_ptr<Request>& request) {
    TheEngine().Post({Command::kResume, request, {}, {}, {}});
}

// The queue keeps its order, so a start or resume posted earlier for one of these objects is
// carried out before the close.
void CloseObjects(std::vector<std::shared_ptr<Object>> objects) {
    TheEngine().Post({Command::kClose, nullptr, {}, std::move(objects), {}});
}

// A cookie posted before StartTransfer is in the shared store when that transfer starts. Without
// libcurl the line is dropped.
void AddCookie(std::string line) {
    TheEngine().Post({Command::kCookie, nullptr, {}, {}, std::move(line)});
}

}  // namespace Internet
}  // namespace Platform
