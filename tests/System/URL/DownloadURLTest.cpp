// The URL engine against real servers: every completion status from a real request, HEAD,
// ranges, conditional requests, POST bodies, cookies, keep-alive, redirects, proxies, HTTPS and
// broken transfers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Core/Root.h"
#include "System/Jobs/ThreadPool.h"
#include "System/URL/URL.h"
#include "System/URL/UrlProbe.h"
#include "System/URL/UrlServerFixture.h"

namespace {

using Halvorix::URL::kStatusBadRequest;
using Halvorix::URL::kStatusCancelled;
using Halvorix::URL::kStatusCannotConnect;
using Halvorix::URL::kStatusFailed;
using Halvorix::URL::kStatusForbidden;
using Halvorix::URL::kStatusNameNotResolved;
using Halvorix::URL::kStatusNotFound;
using Halvorix::URL::kStatusNotModified;
using Halvorix::URL::kStatusRefused;
using Halvorix::URL::kStatusSuccess;
using Halvorix::URL::kStatusTimedOut;
using TestSupport::UrlProbe;

// Sends requests through DownloadURL to nginx and a scripted server, and checks what a UrlProbe
// recorded of the answer. A test starts the servers it needs, sets the probe's options before the
// request, and passes it to Fetch, which blocks until the completion. Only then are the probe's
// results read, and the probe has to live until that point. Several tests change state of the
// whole process, such as the proxy variable, the cookie jar, the trust store or the WinINet
// callback, so the order of setting, fetching and restoring matters there.
class DownloadURLTest : public TestSupport::UrlServerTest {
protected:
    // Runs the request to its end; false when it did not start or did not end in time.
    static bool Fetch(const std::string& url, UrlProbe& probe) {
        if (!DownloadURL(url.c_str(), &probe)) {
            ADD_FAILURE() << "not started: " << url;
            return false;
        }
        if (!probe.Wait()) {
            ADD_FAILURE() << "no completion: " << url;
            return false;
        }
        // These two are expectations, so Fetch still returns true when they fail and the caller
        // goes on to check the status and the body.
        EXPECT_EQ(probe.completions, 1) << url;
        EXPECT_EQ(probe.dataAfterCompletion, 0) << url;
        return true;
    }
};

// Chooses who completes the URL: the two servers put their own address before the path, while
// kNone takes the path as it is.
enum class Server { kNginx, kScripted, kNone };

// One row of the status table. The setup function runs on a fresh probe before the request starts,
// and so can set a time-out, a refusal or a cancel.
struct StatusCase {
    const char* name;
    Server server;
    std::string path;  // the whole URL for Server::kNone
    std::function<void(UrlProbe&)> setup;
    uint32_t status;
    uint32_t httpStatus;  // 0: not checked
};

TEST_F(DownloadURLTest, EachStatusComesFromARealRequest) {
    if (!StartNginx() || !StartScripted()) {
        return;
    }
    const std::string content = MakeFile("small.bin", 40000);
    const std::string closedPort = "http://127.0.0.1:" + std::to_string(TestSupport::FreeLoopbackPort()) + "/";
    auto none = [](UrlProbe&) {};
    auto shortTimeout = [](UrlProbe& probe) { probe.timeoutMs = 300; };
    // The refused and cancelled rows still expect 200, because the headers came before the block
    // that ended the request. The redirect rows fix the limit: ten are followed to a 200, the
    // eleventh fails the request. Where no final answer arrives, the HTTP status is 0 and goes
    // unchecked.
    const StatusCase cases[] = {
        {"file", Server::kNginx, "/small.bin", none, kStatusSuccess, 200},
        {"not found", Server::kNginx, "/missing.bin", none, kStatusNotFound, 404},
        {"gone", Server::kNginx, "/gone/x", none, kStatusNotFound, 404},
        {"forbidden", Server::kNginx, "/forbidden/x", none, kStatusForbidden, 403},
        {"bad request", Server::kNginx, "/bad", none, kStatusBadRequest, 400},
        {"server error", Server::kNginx, "/broken", none, kStatusFailed, 500},
        {"refused block", Server::kNginx, "/small.bin", [](UrlProbe& probe) { probe.refuseBlock = 0; }, kStatusRefused,
         200},
        {"cancelled", Server::kNginx, "/small.bin", [](UrlProbe& probe) { probe.cancelAfterBlock = 0; },
         kStatusCancelled, 200},
        {"no headers in time", Server::kScripted, "/stall-headers", shortTimeout, kStatusTimedOut, 0},
        {"body stalls", Server::kScripted, "/stall-body", shortTimeout, kStatusTimedOut, 200},
        {"body cut short", Server::kScripted, "/cut", none, kStatusFailed, 200},
        {"chunked body cut short", Server::kScripted, "/cut-chunked", none, kStatusFailed, 200},
        {"redirect loop", Server::kScripted, "/loop", none, kStatusFailed, 0},
        {"redirect to ftp", Server::kScripted, "/redirect-ftp", none, kStatusFailed, 0},
        {"ten redirects", Server::kScripted, "/redirect/10", none, kStatusSuccess, 200},
        {"eleven redirects", Server::kScripted, "/redirect/11", none, kStatusFailed, 0},
        {"name not resolved", Server::kNone, "http://no-such-host.invalid/x", none, kStatusNameNotResolved, 0},
        {"closed port", Server::kNone, closedPort, none, kStatusCannotConnect, 0},
    };
    // Each row runs once with blocks passed through the reader and once with blocks taken where
    // they arrive; both ways must give the same status.
    for (const StatusCase& c : cases)
        for (const bool whereTheyArrive : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (whereTheyArrive ? ", blocks where they arrive" : ""));
            UrlProbe probe;
            probe.whereTheyArrive = whereTheyArrive;
            c.setup(probe);
            const std::string url = c.server == Server::kNginx      ? nginx().Url(c.path)
                                    : c.server == Server::kScripted ? scripted().Url(c.path)
                                                                    : c.path;
            // Fetch has already recorded the failure, so the remaining rows still run.
            if (!Fetch(url, probe)) {
                continue;
            }
            EXPECT_EQ(probe.status, c.status);
            if (c.httpStatus) {
                EXPECT_EQ(probe.httpStatus, c.httpStatus);
            }
            if (c.status == kStatusSuccess && c.httpStatus == 200 && probe.body.size() == content.size()) {
                EXPECT_TRUE(probe.body == content);
            }
        }
}

TEST_F(DownloadURLTest, FileArrivesWholeInBlocksOfAtMost16KiB) {
    if (!StartNginx()) {
        return;
    }
    // At 16 KiB a block, 18 blocks hold 294912 bytes, so this file needs at least 19 and its body
    // has to be put together from many.
    const std::string content = MakeFile("file.bin", 300000);
    UrlProbe probe;
    ASSERT_TRUE(Fetch(nginx().Url("/file.bin"), probe));
    EXPECT_EQ(probe.status, kStatusSuccess);
    EXPECT_EQ(probe.contentLength, 300000);
    // The start of the response is reported once, however many blocks follow.
    EXPECT_EQ(probe.responseStarted, 1);
    EXPECT_LE(probe.largestBlock, Halvorix::URL::kBlockSize);
    EXPECT_TRUE(probe.body == content);
}

TEST_F(DownloadURLTest, HeadReportsTheResourceWithoutItsBody) {
    if (!StartNginx()) {
        return;
    }
    MakeFile("file.bin", 12345);
    UrlProbe probe;
    // Without a wanted body the engine asks with HEAD: the length below comes from the headers
    // alone, and no block is delivered.
    probe.wantsBody = false;
    ASSERT_TRUE(Fetch(nginx().Url("/file.bin"), probe));
    EXPECT_EQ(probe.status, kStatusSuccess);
    EXPECT_EQ(probe.httpStatus, 200u);
    EXPECT_EQ(probe.contentLength, 12345);
    EXPECT_FALSE(probe.lastModified.empty());
    EXPECT_TRUE(probe.contentRange.empty()) << "a whole answer has no range";
    EXPECT_EQ(probe.blocks, 0);
}

TEST_F(DownloadURLTest, UnchangedFileAnswersNotModified) {
    if (!StartNginx()) {
        return;
    }
    MakeFile("file.bin", 5000);
    UrlProbe head;
    head.wantsBody = false;
    ASSERT_TRUE(Fetch(nginx().Url("/file.bin"), head));
    ASSERT_FALSE(head.lastModified.empty());

    UrlProbe conditional;
    // The server's own date goes back to it unchanged, so the file counts as unmodified and the
    // answer is a 304 without a body.
    conditional.ifModifiedSince = head.lastModified;
    ASSERT_TRUE(Fetch(nginx().Url("/file.bin"), conditional));
    EXPECT_EQ(conditional.status, kStatusNotModified);
    EXPECT_EQ(conditional.httpStatus, 304u);
    EXPECT_EQ(conditional.blocks, 0);

    UrlProbe older;
    // A date long before the file was made, so the same condition now lets the whole body through.
    older.ifModifiedSince = "Sat, 01 Jan 2000 00:00:00 GMT";
    ASSERT_TRUE(Fetch(nginx().Url("/file.bin"), older));
    EXPECT_EQ(older.status, kStatusSuccess);
    EXPECT_EQ(older.bytes, 5000u);
}

TEST_F(DownloadURLTest, RangeGivesExactlyThoseBytes) {
    if (!StartNginx()) {
        return;
    }
    const std::string content = MakeFile("file.bin", 1000);
    UrlProbe probe;
    // Both ends are inclusive, so 100 to 199 is 100 bytes. The second argument of substr below is
    // a count, not an end.
    probe.range = {100, 199};
    ASSERT_TRUE(Fetch(nginx().Url("/file.bin"), probe));
    EXPECT_EQ(probe.status, kStatusSuccess);
    // A partial answer has its own HTTP status, 206, yet completes with the same kStatusSuccess as
    // a whole one.
    EXPECT_EQ(probe.httpStatus, 206u);
    EXPECT_EQ(probe.contentRange, "bytes 100-199/1000");
    EXPECT_TRUE(probe.body == content.substr(100, 100));
}

TEST_F(DownloadURLTest, LargeFileDigestEqualsMd5sum) {
    if (!StartNginx()) {
        return;
    }
    // The extra 123 bytes keep the size from being a multiple of 16 KiB, so the transfer cannot
    // consist of full blocks alone.
    constexpr size_t kSize = 24 * 1024 * 1024 + 123;
    MakeFile("large.bin", kSize);
    const std::string sumFile = folder().Join("md5sum.txt");
    // An outside tool computes the expected digest, so the engine's bytes and the hash code are
    // both checked against something independent of them.
    ASSERT_EQ(std::system(("md5sum '" + nginx().Files() + "/large.bin' > '" + sumFile + "'").c_str()), 0);
    std::string expected;
    // md5sum prints the digest and then the file name; reading one word takes the digest alone.
    std::ifstream(sumFile) >> expected;
    for (const bool whereTheyArrive : {false, true}) {
        SCOPED_TRACE(whereTheyArrive ? "blocks where they arrive" : "blocks through the reader");
        UrlProbe probe;
        // The 24 MiB are hashed block by block as they come instead of being held in memory, so a
        // lost, repeated or misplaced block shows up in the digest.
        probe.keepBody = false;
        probe.digest = true;
        probe.whereTheyArrive = whereTheyArrive;
        ASSERT_TRUE(Fetch(nginx().Url("/large.bin"), probe));
        EXPECT_EQ(probe.status, kStatusSuccess);
        EXPECT_EQ(probe.bytes, kSize);
        EXPECT_LE(probe.largestBlock, Halvorix::URL::kBlockSize);
        uint8_t digest[Hash::kMD5DigestSize];
        Hash::MD5Final(&probe.md5, digest);
        char hex[2 * Hash::kMD5DigestSize + 1];
        for (size_t i = 0; i < Hash::kMD5DigestSize; ++i) {
            // Each call writes two digits and a terminating zero, hence the size of 3. The next
            // byte's digits overwrite that zero, and the last one lands in the extra element of
            // hex.
            std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        }
        EXPECT_EQ(std::string(hex), expected);
    }
}

// The request head as the server received it, byte for byte.
std::string ReceivedHead(const std::string& echo) {
    // The 4 keeps the blank line that ends the head. Without a blank line, npos + 4 wraps round to
    // 3, and the three characters returned fail the comparison with a full head.
    return echo.substr(0, echo.find("\r\n\r\n") + 4);
}

TEST_F(DownloadURLTest, PostSendsEachHeaderOnItsOwnLine) {
    if (!StartScripted()) {
        return;
    }
    // The port belongs in the Host header because it is not the default one for HTTP.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(scripted().Port()) + "\r\n";
    struct Case {
        const char* contentType;
        // A null content type stands for a probe that names none; the engine then sends text/html.
        const char* expectedType;
    } cases[] = {{nullptr, "text/html"}, {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded"}};
    for (const Case& c : cases) {
        UrlProbe probe;
        probe.postData = "name=value&other=1";
        probe.contentType = c.contentType;
        ASSERT_TRUE(Fetch(scripted().Url("/echo"), probe));
        EXPECT_EQ(probe.status, kStatusSuccess);
        // The whole head is compared, so a missing, additional or reordered header fails as well.
        // The length of 18 is 10 for "name=value", 1 for "&" and 7 for "other=1".
        EXPECT_EQ(ReceivedHead(probe.body), "POST /echo HTTP/1.1\r\n" + host +
                                                "User-Agent: Halvorix Web Client\r\n"
                                                "Content-Type: " +
                                                c.expectedType +
                                                "\r\n"
                                                "Content-Length: 18\r\n\r\n");
        EXPECT_EQ(probe.body.substr(ReceivedHead(probe.body).size()), "name=value&other=1");
    }
}

TEST_F(DownloadURLTest, GetSendsRangeAndConditionHeaders) {
    if (!StartScripted()) {
        return;
    }
    UrlProbe probe;
    probe.range = {100, 199};
    probe.ifModifiedSince = "Sat, 01 Jan 2000 00:00:00 GMT";
    ASSERT_TRUE(Fetch(scripted().Url("/echo"), probe));
    // Both optional headers are set on one request, which also fixes their order: the condition
    // comes before the range.
    EXPECT_EQ(ReceivedHead(probe.body), "GET /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(scripted().Port()) +
                                            "\r\nUser-Agent: Halvorix Web Client\r\n"
                                            "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n"
                                            "Range: bytes=100-199\r\n\r\n");
}

TEST_F(DownloadURLTest, HeaderTextWithALineBreakIsNotSent) {
    UrlProbe probe;
    // A line break ends a header, so this value would reach a server as two headers. DownloadURL
    // returns false instead, and a request that did not start gets no completion. No server is
    // needed for that.
    probe.ifModifiedSince = "today\r\nX-Injected: 1";
    EXPECT_FALSE(DownloadURL("http://127.0.0.1:9/", &probe));
    EXPECT_EQ(probe.completions, 0);
}

TEST_F(DownloadURLTest, ContentLengthAbove4GiBIsReportedWhole) {
    if (!StartScripted()) {
        return;
    }
    UrlProbe head;
    head.wantsBody = false;
    ASSERT_TRUE(Fetch(scripted().Url("/huge"), head));
    EXPECT_EQ(head.status, kStatusSuccess);
    // 5 GiB is 5368709120, which does not fit in 32 bits: cut to 32 bits it would read as
    // 1073741824, or 1 GiB.
    EXPECT_EQ(head.contentLength, 5LL * 1024 * 1024 * 1024);

    UrlProbe get;
    get.keepBody = false;
    // The length is known from the headers, so the request is cancelled after a few blocks rather
    // than loading 5 GiB.
    get.cancelAfterBlock = 3;
    ASSERT_TRUE(Fetch(scripted().Url("/huge"), get));
    EXPECT_EQ(get.status, kStatusCancelled);
    EXPECT_EQ(get.contentLength, 5LL * 1024 * 1024 * 1024);
}

// The cookie jar is the process's, by host: this test's cookies go to a name of the loopback
// address that no other test asks for, so that no later request of the program carries them.
TEST_F(DownloadURLTest, CookiesReachTheServer) {
    if (!StartScripted()) {
        return;
    }
    const auto own = [this](const std::string& path) {
        std::string url = scripted().Url(path);
        return url.replace(url.find("127.0.0.1"), 9, "localhost");
    };
    UrlProbe given;
    given.cookieName = "session";
    given.cookieValue = "abc123";
    ASSERT_TRUE(Fetch(own("/cookies"), given));
    EXPECT_NE(given.body.find("session=abc123"), std::string::npos) << given.body;  // a repeat has its others

    // Cookies that a server sets are kept and sent back too.
    UrlProbe set;
    ASSERT_TRUE(Fetch(own("/set-cookie?flavour=oat"), set));
    UrlProbe back;
    // This probe sets no cookie itself, so both values found below come from the jar: one put
    // there by the first request, the other by the server's answer.
    ASSERT_TRUE(Fetch(own("/cookies"), back));
    EXPECT_NE(back.body.find("flavour=oat"), std::string::npos) << back.body;
    EXPECT_NE(back.body.find("session=abc123"), std::string::npos) << back.body;
}

TEST_F(DownloadURLTest, ConnectionsAreKeptAlive) {
    if (!StartScripted()) {
        return;
    }
    UrlProbe first, second;
    ASSERT_TRUE(Fetch(scripted().Url("/connection"), first));
    // Fetch returns after the completion, so the first request is over when the second starts and
    // its connection can be used again. Equal answers from /connection are the sign that it was.
    ASSERT_TRUE(Fetch(scripted().Url("/connection"), second));
    EXPECT_EQ(first.status, kStatusSuccess);
    EXPECT_EQ(first.body, second.body);
}

TEST_F(DownloadURLTest, ChunkedBodyDrippingByteByByteArrivesWhole) {
    if (!StartScripted()) {
        return;
    }
    for (const bool whereTheyArrive : {false, true}) {
        SCOPED_TRACE(whereTheyArrive ? "blocks where they arrive" : "blocks through the reader");
        UrlProbe probe;
        probe.timeoutMs = 5000;
        probe.whereTheyArrive = whereTheyArrive;
        // Thirty letters run once through the alphabet and on to "abcd", so a lost or doubled byte
        // changes the text.
        ASSERT_TRUE(Fetch(scripted().Url("/drip?n=30"), probe));
        EXPECT_EQ(probe.status, kStatusSuccess);
        EXPECT_EQ(probe.body, "abcdefghijklmnopqrstuvwxyzabcd");
    }
}

TEST_F(DownloadURLTest, ProxyComesFromTheEnvironment) {
    if (!StartScripted()) {
        return;
    }
    setenv("http_proxy", scripted().Url("").c_str(), 1);
    UrlProbe probe;
    // The name cannot be resolved, so success is possible only if the request went to the proxy.
    // The proxy gets the full URL in the request line, as the echoed text shows.
    const bool fetched = Fetch("http://no-such-host.invalid/through", probe);
    // The variable holds for the whole process, so it is removed before the assertion, which would
    // leave the test on failure and let later requests go through the proxy.
    unsetenv("http_proxy");
    ASSERT_TRUE(fetched);
    EXPECT_EQ(probe.status, kStatusSuccess);
    EXPECT_EQ(probe.body, "proxied GET http://no-such-host.invalid/through HTTP/1.1");
}

TEST_F(DownloadURLTest, HttpsTrustsOnlyAuthoritiesOfTheTrustStore) {
    if (!StartNginx(true)) {
        return;
    }
    const std::string content = MakeFile("secure.bin", 3000);
    UrlProbe untrusted;
    // This request has to come before the authority is copied into the store: the same URL fails
    // here and succeeds afterwards, so the store alone makes the difference.
    ASSERT_TRUE(Fetch(nginx().SecureUrl("localhost", "/secure.bin"), untrusted));
    EXPECT_EQ(untrusted.status, kStatusFailed);
    EXPECT_EQ(untrusted.blocks, 0);

    const std::filesystem::path store = std::filesystem::path(Platform::GetRootFolder()) / "certificates" / "root";
    std::filesystem::create_directories(store);
    // The next request in the same process has to find the new authority, without a restart of the
    // engine.
    std::filesystem::copy_file(nginx().AuthorityPem(), store / "test-authority.pem");

    UrlProbe trusted;
    ASSERT_TRUE(Fetch(nginx().SecureUrl("localhost", "/secure.bin"), trusted));
    EXPECT_EQ(trusted.status, kStatusSuccess);
    EXPECT_TRUE(trusted.body == content);

    // The certificate names "localhost" only.
    UrlProbe otherName;
    ASSERT_TRUE(Fetch(nginx().SecureUrl("127.0.0.1", "/secure.bin"), otherName));
    EXPECT_EQ(otherName.status, kStatusFailed);
    // Removed once the last request is over, so that later tests do not find this authority in the
    // store.
    std::filesystem::remove(store / "test-authority.pem");
}

// Forwards every notification to the engine except the announcement of received bytes.
INTERNET_STATUS_CALLBACK g_engineCallback;
void CALLBACK DropResponseReceived(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID information,
                                   DWORD length) {
    // Swallowing this one status leaves the engine waiting for bytes that have arrived but were
    // not announced, while the other notifications still drive the request.
    if (status != INTERNET_STATUS_RESPONSE_RECEIVED) {
        g_engineCallback(handle, context, status, information, length);
    }
}

TEST_F(DownloadURLTest, BlockWhoseNotificationNeverCameEndsTimedOut) {
    if (!StartNginx()) {
        return;
    }
    MakeFile("file.bin", 50000);
    HINTERNET internet = URL::GetInternetHandle();
    ASSERT_NE(internet, nullptr);
    // The call returns the callback it replaces, which the hook needs for forwarding. It is stored
    // before Fetch opens a request, so the hook does not run for that request without it.
    g_engineCallback = InternetSetStatusCallback(internet, &DropResponseReceived);
    UrlProbe probe;
    probe.timeoutMs = 300;
    const bool fetched = Fetch(nginx().Url("/file.bin"), probe);
    // The engine's callback is put back before the assertion can leave the test, since the handle
    // is shared with later requests.
    InternetSetStatusCallback(internet, g_engineCallback);
    ASSERT_TRUE(fetched);
    // With no announcement, the 300 ms time-out ends the request, and no block reaches the probe.
    EXPECT_EQ(probe.status, kStatusTimedOut);
    EXPECT_EQ(probe.blocks, 0);
}

// Without a pool to run the reader on, the request still ends, once, as a failure.
TEST_F(DownloadURLTest, RequestWhoseReaderCannotStartCompletesOnceAsFailed) {
    if (!StartNginx()) {
        return;
    }
    MakeFile("file.bin", 100);
    const std::string url = nginx().Url("/file.bin");
    // The statement runs in a child process, so the loss of the default pool does not reach the
    // other tests. The child reports through its exit code, which is 0 only when the request
    // started, ended within 10 s as failed, completed once and delivered no block.
    EXPECT_EXIT(
        {
            // The pool is made on first use: made here, then taken away.
            (void)Thread::RunDetached([](void*) -> uint32_t { return 0; }, nullptr, nullptr);
            Thread::DestroyDefaultPool();
            UrlProbe probe;
            const bool ended = DownloadURL(url.c_str(), &probe) && probe.Wait(10000);
            std::_Exit(ended && probe.status == kStatusFailed && probe.completions == 1 && probe.blocks == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DownloadURLTest, UrlsThatAreNotHttpDoNotStart) {
    for (const char* url : {"", "not a url", "ftp://127.0.0.1/file", "file:///etc/hostname", "http://"}) {
        UrlProbe probe;
        EXPECT_FALSE(DownloadURL(url, &probe)) << url;
        EXPECT_EQ(probe.completions, 0) << url;
    }
}

}  // namespace
