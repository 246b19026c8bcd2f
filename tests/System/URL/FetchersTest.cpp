// The text and POST fetchers: what they collect, what they send, and their event.
#include <gtest/gtest.h>

#include <string>

#include "System/Thread/Sync.h"
#include "System/URL/Fetchers.h"
#include "System/URL/UrlServerFixture.h"

namespace {

class Fetchers : public TestSupport::UrlServerTest {};

TEST_F(Fetchers, TextFetcherCollectsTheBodyAndSetsTheEvent) {
    if (!StartNginx()) {
        return;
    }
    const std::string content = MakeFile("text.txt", 70000);
    HANDLE event = nullptr;
    ASSERT_TRUE(Event::Create(&event));
    Kivel::TextFetcher fetcher(nginx().Url("/text.txt").c_str(), &event, 1234);
    ASSERT_TRUE(DownloadURL(fetcher.GetUrl().c_str(), &fetcher));
    ASSERT_NE(Event::WaitTimeout(30000, &event), nullptr);
    EXPECT_EQ(fetcher.GetHttpStatus(), 200u);
    EXPECT_TRUE(fetcher.IsComplete());
    EXPECT_TRUE(fetcher.GetText() == content);
    EXPECT_EQ(fetcher.GetFetchTimeout(), 1234u);
    EXPECT_EQ(fetcher.GetTimeoutMs(), Halvorix::URL::kDefaultTimeoutMs);
    EXPECT_TRUE(fetcher.GetAuxiliaryFlag());
    EXPECT_TRUE(Event::Close(&event));
}

// A fetcher that gives up on a silent server after half a second.
class ImpatientFetcher : public Kivel::TextFetcher {
public:
    using Kivel::TextFetcher::TextFetcher;
    uint32_t GetTimeoutMs() override { return 500; }
};

// A body cut off or stalled keeps what arrived, with the engine's status saying it is a part:
// the status line alone (200) would take it for the whole page.
TEST_F(Fetchers, TextFetcherKeepsWhatArrivedBeforeAFailureAndSaysItIsIncomplete) {
    if (!StartScripted()) {
        return;
    }
    const struct {
        const char* path;
        std::string text;
    } rows[] = {{"/cut", std::string(500, 'c')},
                {"/cut-chunked", std::string(500, 'c')},
                {"/stall-body", std::string(100, 's')}};
    for (const auto& row : rows) {
        HANDLE event = nullptr;
        ASSERT_TRUE(Event::Create(&event));
        ImpatientFetcher fetcher(scripted().Url(row.path).c_str(), &event, 0);
        EXPECT_FALSE(fetcher.IsComplete()) << "not before its end";
        ASSERT_TRUE(DownloadURL(fetcher.GetUrl().c_str(), &fetcher));
        ASSERT_NE(Event::WaitTimeout(30000, &event), nullptr);
        EXPECT_EQ(fetcher.GetText(), row.text) << row.path;
        EXPECT_EQ(fetcher.GetHttpStatus(), 200u) << row.path;
        EXPECT_NE(fetcher.GetStatus(), Halvorix::URL::kStatusSuccess) << row.path;
        EXPECT_FALSE(fetcher.IsComplete()) << row.path;
        EXPECT_TRUE(Event::Close(&event));
    }
}

TEST_F(Fetchers, NoContentEmptiesTheTextOnlyOnSuccess) {
    const unsigned char bytes[] = {'a', 'b', 'c'};
    for (uint32_t status : {Halvorix::URL::kStatusSuccess, Halvorix::URL::kStatusFailed}) {
        Kivel::TextFetcher fetcher("http://127.0.0.1/", nullptr, 0);
        fetcher.SetHttpStatus(204);
        EXPECT_TRUE(fetcher.OnData(bytes, 3));
        EXPECT_TRUE(fetcher.OnData(nullptr, 5));
        fetcher.OnComplete(status);
        EXPECT_EQ(fetcher.GetText(), status == Halvorix::URL::kStatusSuccess ? "" : "abc");
    }
}

TEST_F(Fetchers, PostCallbackSendsItsBodyAsHtmlAndCollectsTheAnswer) {
    if (!StartScripted()) {
        return;
    }
    HttpPostCallback post("<version program=\"K2\"/>");
    ASSERT_NE(post.GetEvent(), nullptr);
    EXPECT_EQ(post.GetTimeoutMs(), 2000u);
    ASSERT_TRUE(DownloadURL(scripted().Url("/echo").c_str(), &post));
    ASSERT_EQ(WaitForSingleObject(post.GetEvent(), 30000), WAIT_OBJECT_0);
    EXPECT_EQ(post.GetStatus(), Halvorix::URL::kStatusSuccess);
    const std::string& answer = post.GetAnswer();
    EXPECT_EQ(post.GetTotal(), answer.size());
    EXPECT_EQ(answer.compare(0, 21, "POST /echo HTTP/1.1\r\n"), 0) << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: text/html\r\nContent-Length: 23\r\n\r\n<version program=\"K2\"/>"),
              std::string::npos)
        << answer;

    post.Reset();
    EXPECT_EQ(post.GetAnswer(), "");
    EXPECT_EQ(post.GetTotal(), 0u);
}

TEST_F(Fetchers, PostCallbackEndsTimedOutAfterItsTimeout) {
    if (!StartScripted()) {
        return;
    }
    HttpPostCallback post("x");
    post.SetTimeoutMs(300);
    ASSERT_TRUE(DownloadURL(scripted().Url("/stall-headers").c_str(), &post));
    ASSERT_EQ(WaitForSingleObject(post.GetEvent(), 30000), WAIT_OBJECT_0);
    EXPECT_EQ(post.GetStatus(), Halvorix::URL::kStatusTimedOut);
}

// An answer that would not end (5 GiB announced) stops at the limit instead of taking the
// process's memory; its 32-bit total stays exact.
TEST_F(Fetchers, PostCallbackRefusesAnAnswerPastItsLimit) {
    if (!StartScripted()) {
        return;
    }
    HttpPostCallback post("x");
    ASSERT_TRUE(DownloadURL(scripted().Url("/huge").c_str(), &post));
    ASSERT_EQ(WaitForSingleObject(post.GetEvent(), 30000), WAIT_OBJECT_0);
    EXPECT_EQ(post.GetStatus(), Halvorix::URL::kStatusRefused);
    EXPECT_EQ(post.GetTotal(), post.GetAnswer().size());
    EXPECT_LE(post.GetTotal(), HttpPostCallback::kAnswerLimit);
    EXPECT_GT(post.GetTotal(), HttpPostCallback::kAnswerLimit - Halvorix::URL::kBlockSize);
}

// The engine's timeout counts only silence; a caller ends a request whose whole answer is late
// by cancelling it, also while the engine waits for bytes that do not come, and a reset
// request runs again.
TEST_F(Fetchers, PostCallbackCancelEndsARequestThatStillWaits) {
    if (!StartScripted()) {
        return;
    }
    HttpPostCallback post("x");
    post.SetTimeoutMs(60000);
    for (const char* path : {"/stall-headers", "/stall-body"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(DownloadURL(scripted().Url(path).c_str(), &post));
        EXPECT_EQ(WaitForSingleObject(post.GetEvent(), 300), static_cast<DWORD>(WAIT_TIMEOUT));
        post.Cancel();
        ASSERT_EQ(WaitForSingleObject(post.GetEvent(), 10000), WAIT_OBJECT_0);
        EXPECT_EQ(post.GetStatus(), Halvorix::URL::kStatusCancelled);
        post.Reset();
    }
    ASSERT_TRUE(DownloadURL(scripted().Url("/echo").c_str(), &post));
    ASSERT_EQ(WaitForSingleObject(post.GetEvent(), 30000), WAIT_OBJECT_0);
    EXPECT_EQ(post.GetStatus(), Halvorix::URL::kStatusSuccess);
}

TEST_F(Fetchers, EmptyBlockChangesNoAnswer) {
    HttpPostCallback post("");
    const unsigned char bytes[] = {'o', 'k'};
    EXPECT_TRUE(post.OnData(bytes, 2));
    EXPECT_TRUE(post.OnData(bytes, 0));
    EXPECT_EQ(post.GetAnswer(), "ok");
    EXPECT_EQ(post.GetTotal(), 2u);
}

}  // namespace
