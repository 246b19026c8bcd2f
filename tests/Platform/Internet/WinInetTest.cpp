// The WinINet stand-in without a server: splitting URLs, the handles and their notifications,
// and what it refuses to send.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Process/Sync.h"
#include "Platform/Internet/WinInet.h"

namespace {

// Exercises URL splitting, handle lifetimes, status notifications and refused calls without
// needing a server. Crack gathers the outcome of one InternetCrackUrlA call into a value that the
// table tests compare field by field. The handle tests open a session, a connection and a request,
// in that order, and pass a Recorder or Completion as the context, through which the callback
// reports back to the waiting test. Those objects live in the fixture or on the stack, so they
// have to outlast the notifications that use them.
struct Cracked {
    BOOL ok;
    DWORD error;
    std::string scheme, host, user, password, path, extra;
    INTERNET_SCHEME nScheme;
    INTERNET_PORT port;
};

// Gives the splitter a buffer for each part and copies the results into strings. The extra part
// gets a buffer only on request, because its presence decides where a query and fragment end up:
// without it they stay at the end of the path.
Cracked Crack(const char* url, bool wantExtra) {
    char scheme[32], host[64], user[32], password[32], path[128], extra[64];
    URL_COMPONENTSA parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszScheme = scheme;
    parts.dwSchemeLength = sizeof(scheme);
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof(host);
    parts.lpszUserName = user;
    parts.dwUserNameLength = sizeof(user);
    parts.lpszPassword = password;
    parts.dwPasswordLength = sizeof(password);
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = sizeof(path);
    if (wantExtra) {
        parts.lpszExtraInfo = extra;
        parts.dwExtraInfoLength = sizeof(extra);
    }
    // Cleared so that an error read after a failure was set by this call and is not left from an
    // earlier one.
    SetLastError(0);
    Cracked result{};
    result.ok = InternetCrackUrlA(url, 0, 0, &parts);
    result.error = result.ok ? 0 : GetLastError();
    // The buffers start uninitialised, so they are read only after success. A refused URL leaves
    // the strings empty and the numbers zero.
    if (result.ok) {
        result.scheme = scheme;
        result.host = host;
        result.user = user;
        result.password = password;
        result.path = path;
        // Without wantExtra the array was never handed over and holds nothing readable.
        result.extra = wantExtra ? extra : "";
        result.nScheme = parts.nScheme;
        result.port = parts.nPort;
    }
    return result;
}

// The first two cases split the same URL with and without room for the extra part. The others
// cover an IPv6 host losing its brackets, a scheme keeping its capitals, an explicit port
// overriding the scheme's own, a missing path coming back empty, and an unknown scheme having port
// 0.
TEST(WinInet, CrackUrlSplitsEveryPart) {
    struct Case {
        const char* url;
        bool wantExtra;
        Cracked expected;
    } cases[] = {
        {"http://example.com/a/b?x=1#top",
         false,
         {TRUE, 0, "http", "example.com", "", "", "/a/b?x=1#top", "", INTERNET_SCHEME_HTTP, 80}},
        {"http://example.com/a/b?x=1#top",
         true,
         {TRUE, 0, "http", "example.com", "", "", "/a/b", "?x=1#top", INTERNET_SCHEME_HTTP, 80}},
        {"HTTPS://user:secret@[::1]:8443/p",
         false,
         {TRUE, 0, "HTTPS", "::1", "user", "secret", "/p", "", INTERNET_SCHEME_HTTPS, 8443}},
        {"https://host", false, {TRUE, 0, "https", "host", "", "", "", "", INTERNET_SCHEME_HTTPS, 443}},
        {"gopher://host:7/", false, {TRUE, 0, "gopher", "host", "", "", "/", "", INTERNET_SCHEME_GOPHER, 7}},
        {"x-custom://host/", false, {TRUE, 0, "x-custom", "host", "", "", "/", "", INTERNET_SCHEME_UNKNOWN, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const Cracked got = Crack(c.url, c.wantExtra);
        EXPECT_EQ(got.ok, c.expected.ok);
        EXPECT_EQ(got.error, c.expected.error);
        // Parts are compared only when both sides succeeded; otherwise the two checks above
        // already tell the story.
        if (got.ok && c.expected.ok) {
            EXPECT_EQ(got.scheme, c.expected.scheme);
            EXPECT_EQ(got.host, c.expected.host);
            EXPECT_EQ(got.user, c.expected.user);
            EXPECT_EQ(got.password, c.expected.password);
            EXPECT_EQ(got.path, c.expected.path);
            EXPECT_EQ(got.extra, c.expected.extra);
            EXPECT_EQ(got.nScheme, c.expected.nScheme);
            EXPECT_EQ(got.port, c.expected.port);
        }
    }
}

// Two kinds of refusal are kept apart. A recognised scheme followed by a bad port, an unclosed
// bracket or an empty host is an invalid URL, while text with no usable scheme in front is an
// unrecognized scheme. Port 65536 is one past the largest a 16-bit port can hold.
TEST(WinInet, CrackUrlRefusesWhatIsNoUrl) {
    const struct {
        const char* url;
        DWORD error;
    } cases[] = {
        {"http://host:65536/", ERROR_INTERNET_INVALID_URL}, {"http://host:/", ERROR_INTERNET_INVALID_URL},
        {"http://[::1/", ERROR_INTERNET_INVALID_URL},       {"http:///path", ERROR_INTERNET_INVALID_URL},
        {"no scheme", ERROR_INTERNET_UNRECOGNIZED_SCHEME},  {"://host/", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(Crack(c.url, false).ok) << c.url;
        EXPECT_EQ(Crack(c.url, false).error, c.error) << c.url;
    }
}

TEST(WinInet, CrackUrlReportsTheSizeAPartNeeds) {
    char host[4];
    URL_COMPONENTSA parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof(host);
    parts.dwUrlPathLength = 1;  // pointed into the URL
    const char* url = "http://example.com/path";
    EXPECT_FALSE(InternetCrackUrlA(url, 0, 0, &parts));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(parts.dwHostNameLength, 12u);
    EXPECT_EQ(parts.lpszUrlPath, url + 18);
    EXPECT_EQ(parts.dwUrlPathLength, 5u);
}

// Notifications in the order they came.
struct Recorder {
    // Guards seen and last, which the callback and the test's thread both touch.
    std::mutex lock;
    std::vector<std::pair<HINTERNET, DWORD>> seen;
    // Manual reset, so the event stays signalled and a wait that begins after the notification
    // still succeeds.
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HINTERNET last = nullptr;  // its HANDLE_CLOSING sets closed
    ~Recorder() { CloseHandle(closed); }
};

// Appends each notification to the recorder given as context and signals the event when the handle
// named by last is closing. While last is null no closing handle matches, so a test must set it
// before it closes the handle it waits for.
void CALLBACK Record(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID information, DWORD) {
    auto* recorder = reinterpret_cast<Recorder*>(context);
    if (!recorder) {
        return;  // the session's own
    }
    HANDLE done = nullptr;
    {
        std::lock_guard<std::mutex> hold(recorder->lock);
        // A creation is announced on another handle, with the new one in the result. The new
        // handle is the one recorded, so creation and closing of a handle appear under the same
        // value.
        HINTERNET named = handle;
        if (status == INTERNET_STATUS_HANDLE_CREATED) {
            named = reinterpret_cast<HINTERNET>(static_cast<INTERNET_ASYNC_RESULT*>(information)->dwResult);
        }
        recorder->seen.emplace_back(named, status);
        if (status == INTERNET_STATUS_HANDLE_CLOSING && handle == recorder->last) {
            done = recorder->closed;
        }
    }
    // Signalled only once the lock is given back: the waiter may destroy the recorder at once.
    if (done) {
        SetEvent(done);
    }
}

// Opens an asynchronous session with a connection and a request under it, both reporting to one
// recorder. Nothing is sent during setup. The destructor of the recorder closes its event, so
// TearDown waits for the connection's closing notification first.
class WinInetHandles : public ::testing::Test {
protected:
    void SetUp() override {
        session = InternetOpenA("test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
        ASSERT_NE(session, nullptr);
        // Set before the connection is opened, so that the creation of both children is recorded.
        // The null result says that no callback was there before.
        ASSERT_EQ(InternetSetStatusCallback(session, &Record), nullptr);
        connection = InternetConnectA(session, "127.0.0.1", 9, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0,
                                      reinterpret_cast<DWORD_PTR>(&recorder));
        ASSERT_NE(connection, nullptr);
        request = HttpOpenRequestA(connection, "GET", "/", nullptr, nullptr, nullptr, 0,
                                   reinterpret_cast<DWORD_PTR>(&recorder));
        ASSERT_NE(request, nullptr);
    }
    // The recorder must outlive the notifications that name it.
    void TearDown() override {
        {
            // Set under the lock and before the close, since the notification may come at once on
            // another thread. The connection is the one to wait for because its request closes
            // before it.
            std::lock_guard<std::mutex> hold(recorder.lock);
            recorder.last = connection;
        }
        // A test may have closed the connection itself. The second close then fails and the wait
        // is skipped.
        if (connection && InternetCloseHandle(connection)) {
            EXPECT_EQ(WaitForSingleObject(recorder.closed, 10000), WAIT_OBJECT_0);
        }
        if (session) {
            EXPECT_TRUE(InternetCloseHandle(session));
        }
    }

    Recorder recorder;
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
};

// Closing the connection alone must also close its request, with the request's notification ahead
// of the connection's. Afterwards the request's handle is dead: closing it again or setting a
// callback on it is refused.
TEST_F(WinInetHandles, ClosingAParentClosesItsChildrenFirstAndLast) {
    {
        std::lock_guard<std::mutex> hold(recorder.lock);
        recorder.last = connection;
    }
    ASSERT_TRUE(InternetCloseHandle(connection));
    ASSERT_EQ(WaitForSingleObject(recorder.closed, 10000), WAIT_OBJECT_0);
    std::lock_guard<std::mutex> hold(recorder.lock);
    const std::vector<std::pair<HINTERNET, DWORD>> expected = {
        {connection, INTERNET_STATUS_HANDLE_CREATED},
        {request, INTERNET_STATUS_HANDLE_CREATED},
        {request, INTERNET_STATUS_HANDLE_CLOSING},
        {connection, INTERNET_STATUS_HANDLE_CLOSING},
    };
    EXPECT_EQ(recorder.seen, expected);
    SetLastError(0);
    EXPECT_FALSE(InternetCloseHandle(request));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(InternetSetStatusCallback(request, &Record), INTERNET_INVALID_STATUS_CALLBACK);
}

// Three malformed blocks: an empty line between two headers, a line without a colon and a line
// without a name. An empty line would end the headers early and turn the rest into body. The
// refusal comes from the call itself, not through a later completion.
TEST_F(WinInetHandles, HeaderBlockWithAnEmptyLineInsideIsRefused) {
    for (const char* headers : {"Content-Type: text/html\n\nContent-Length: 5\n", "no colon\n", ": no name\n"}) {
        SCOPED_TRACE(headers);
        SetLastError(0);
        // A length of -1 says that the header text ends at its null.
        EXPECT_FALSE(HttpSendRequestA(request, headers, DWORD(-1), const_cast<char*>("hello"), 5));
        EXPECT_EQ(GetLastError(), ERROR_HTTP_INVALID_HEADER);
    }
}

// Separates two errors: a request that has not been sent is the right handle in the wrong state,
// whereas a session used as the parent of a request is a handle of the wrong type.
TEST_F(WinInetHandles, NothingIsReadBeforeTheRequestIsSent) {
    DWORD code = 0, length = sizeof(code);
    SetLastError(0);
    EXPECT_FALSE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    char block[16];
    INTERNET_BUFFERSA buffers = {};
    buffers.dwStructSize = sizeof(buffers);
    buffers.lpvBuffer = block;
    buffers.dwBufferLength = sizeof(block);
    EXPECT_FALSE(InternetReadFileExA(request, &buffers, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    SetLastError(0);
    EXPECT_FALSE(HttpOpenRequestA(session, "GET", "/", nullptr, nullptr, nullptr, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
}

// The request's completion, with its result.
struct Completion {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    INTERNET_ASYNC_RESULT result = {};
    ~Completion() { CloseHandle(done); }
};

// Copies the result before setting the event, so a waiter that wakes finds it complete. Other
// statuses leave the completion untouched.
void CALLBACK RecordCompletion(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD) {
    auto* completion = reinterpret_cast<Completion*>(context);
    if (completion && status == INTERNET_STATUS_REQUEST_COMPLETE) {
        completion->result = *static_cast<INTERNET_ASYNC_RESULT*>(information);
        SetEvent(completion->done);
    }
}

// Run by WithoutLibcurlASendFailsAndTheHandlesClose in a process that cannot open libcurl.
TEST(WinInetChild, DISABLED_SendWithoutLibcurl) {
    Completion completion;
    HINTERNET session = InternetOpenA("test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(InternetSetStatusCallback(session, &RecordCompletion), nullptr);
    const DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&completion);
    HINTERNET connection =
        InternetConnectA(session, "127.0.0.1", 9, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, context);
    ASSERT_NE(connection, nullptr);
    HINTERNET request = HttpOpenRequestA(connection, "GET", "/", nullptr, nullptr, nullptr, 0, context);
    ASSERT_NE(request, nullptr);
    SetLastError(0);
    // The send is accepted as pending even here; the failure arrives only with the completion, as
    // a FALSE result and an internal error.
    EXPECT_FALSE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_EQ(WaitForSingleObject(completion.done, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(completion.result.dwResult, DWORD_PTR(FALSE));
    EXPECT_EQ(completion.result.dwError, DWORD(ERROR_INTERNET_INTERNAL_ERROR));
    EXPECT_TRUE(InternetCloseHandle(request));
    EXPECT_TRUE(InternetCloseHandle(connection));
    EXPECT_TRUE(InternetCloseHandle(session));
}

// libcurl is opened at the first transfer; a machine without it fails each send as a failed
// request instead of refusing to start the program.
TEST(WinInet, WithoutLibcurlASendFailsAndTheHandlesClose) {
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 LD_LIBRARY_PATH='" HX_NO_CURL_FOLDER "' /proc/" +
                                std::to_string(getpid()) +
                                "/exe --gtest_also_run_disabled_tests --gtest_filter=WinInetChild.DISABLED_SendWithoutLibcurl"
                                " > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// Flags of 0 ask for a synchronous session, which is refused at opening rather than at the first
// request.
TEST(WinInet, OnlyAsynchronousSessionsOpen) {
    SetLastError(0);
    EXPECT_EQ(InternetOpenA("test", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
}

}  // namespace
