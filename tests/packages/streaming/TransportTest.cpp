// Server choice and the refusals of the transport that need no server: a candidate table that
// stays at five entries, servers without usage, a transport item whose md5 size is 0.
#include <map>
#include <set>

#include "StreamingFixture.h"

using namespace StreamingTest;
using Halvorix::Streaming::GetStreamingState;
using Halvorix::Streaming::Manifests::FileItem;

namespace {

// The tests write servers and files straight into the global streaming state and start no
// streaming. That state outlives a test, so it is destroyed on both sides; a leftover server would
// otherwise join the next test's candidates.
class TransportTest : public StreamingFixture {
protected:
    void SetUp() override {
        StreamingFixture::SetUp();
        Halvorix::Streaming::DestroyStreamingState();
    }
    void TearDown() override {
        Halvorix::Streaming::DestroyStreamingState();
        StreamingFixture::TearDown();
    }
};

TEST_F(TransportTest, ChoiceStaysInsideTheFiveCandidates) {
    auto& servers = GetStreamingState().servers;
    // Seven servers for five places: "f" and "g" must stay out of the choice.
    for (char name = 'a'; name <= 'g'; ++name)
        servers[std::string(1, name)].location = std::string("http://") + name + "/";
    FileItem file;
    std::set<std::string> chosen;
    // Enough draws for each of the five candidates to turn up.
    for (int i = 0; i < 2000; ++i)
        chosen.insert(Streaming::ChooseServer(file));
    EXPECT_EQ(chosen, (std::set<std::string>{"http://a/", "http://b/", "http://c/", "http://d/", "http://e/"}));

    // Valid servers narrow the choice; an inactive one is never chosen.
    file.validServers = {"f", "g"};
    // Both valid servers lie beyond the first five, so the list must be applied before the
    // candidates are cut to five.
    servers["f"].active = false;
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(Streaming::ChooseServer(file), "http://g/");
    // Every choice counts as a use. The 2000 draws above never took "g", so the count is exactly
    // 50.
    EXPECT_EQ(servers["g"].useCount, 50);
}

TEST_F(TransportTest, NoUsableServerFailsWithoutARequest) {
    auto& servers = GetStreamingState().servers;
    servers["s"].location = "http://127.0.0.1:1/";
    // This schedule leaves the one server without usage, and the choice returns an empty string
    // instead of falling back to it.
    servers["s"].schedule = {{0, 0}};
    FileItem file;
    EXPECT_EQ(Streaming::ChooseServer(file), "");
    Streaming::RangeRequest request;  // the URL of a file without a server has no scheme
    char buffer[16];
    EXPECT_FALSE(Streaming::TransportFetch(request, buffer, 100, 0, sizeof(buffer)));
}

TEST_F(TransportTest, TransportItemWithoutMd5SizeIsRefused) {
    Halvorix::Streaming::Manifests::TransportItem item;
    item.md5Size = 0;
    item.splitSize = 32768;
    Streaming::RangeRequest request;
    request.transport = &item;
    request.url = "http://127.0.0.1:1/game.dat";
    request.retries = 1;
    char buffer[16];
    Error::SetRecords(nullptr);
    EXPECT_FALSE(Streaming::TransportFetch(request, buffer, 1000, 0, sizeof(buffer)));
    // The message matters: a failed connection would return false as well.
    EXPECT_TRUE(HasErrorRecord("Bad transport item"));
}

TEST_F(TransportTest, RetriesAndDeactivationFollowTheLocation) {
    ASSERT_TRUE(File::SetWorkingDirectory(folder().Path().c_str()));
    auto& info = GetStreamingState();
    info.servers["s"].location = "http://host/";
    info.servers["s"].maxRetry = 3;
    info.servers["s"].canDeactivate = 1;
    info.servers["t"].location = "http://other/";
    // Files are keyed by canonical path, and the name is relative, so the working directory is set
    // first.
    const std::string key = Streaming::CanonicalPath("game.dat");
    info.files[key].name = "game.dat";
    // The location is matched without regard to case.
    EXPECT_EQ(Streaming::GetServerRetries("HTTP://HOST/game.dat", key), 3);
    // A URL that matches no server gets 5 retries.
    EXPECT_EQ(Streaming::GetServerRetries("http://nowhere/game.dat", key), 5);
    Streaming::DeactivateServer("http://other/game.dat", key);
    EXPECT_TRUE(info.servers["t"].active) << "candeactivate 0 keeps it";
    Streaming::DeactivateServer("http://host/game.dat", key);
    EXPECT_FALSE(info.servers["s"].active);
    // With "s" inactive, "t" is the one left, and the URL is its location followed by the file's
    // name.
    EXPECT_EQ(Streaming::GetFileUrl(key), "http://other/game.dat");
}

}  // namespace
