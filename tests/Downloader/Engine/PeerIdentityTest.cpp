#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <set>

#include "Engine/PeerIdentity.h"

namespace {

TEST(PeerIdentity, LayoutAndANewIdentityEachCall) {
    std::set<std::string> ids;
    std::set<std::string> keys;
    for (int i = 0; i < 3; ++i) {
        PeerIdentity identity;
        ASSERT_TRUE(PeerIdentities::Make(identity));
        ASSERT_EQ(identity.peerId.size(), 20u);
        EXPECT_EQ(identity.peerId.substr(0, 5), std::string("HVX\x00\x02", 5));
        ASSERT_EQ(identity.trackerKey.size(), 8u);
        for (char c : identity.trackerKey) {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << identity.trackerKey;
        }
        ids.insert(identity.peerId);
        keys.insert(identity.trackerKey);
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(keys.size(), 3u);
}

// A copy of this process, with the same user, machine, adapters and everything counted so far,
// makes another identity than this one: nothing in it is derived from the machine or a counter,
// so no peer or tracker can recognise the machine or predict the key.
TEST(PeerIdentity, AProcessInTheSameStateGetsAnotherIdentity) {
    PeerIdentity warmUp;
    ASSERT_TRUE(PeerIdentities::Make(warmUp));
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PeerIdentity identity;
        const std::string text = PeerIdentities::Make(identity) ? identity.peerId + identity.trackerKey : "";
        _exit(write(pipeEnds[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1);
    }
    close(pipeEnds[1]);
    PeerIdentity mine;
    ASSERT_TRUE(PeerIdentities::Make(mine));
    char buffer[64];
    std::string theirs;
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
        theirs.append(buffer, size_t(got));
    }
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(theirs.size(), 28u);
    EXPECT_NE(theirs.substr(0, 20), mine.peerId);
    EXPECT_NE(theirs.substr(20), mine.trackerKey);
    EXPECT_NE(theirs.substr(5, 15), mine.peerId.substr(5, 15));
}

TEST(PeerIdentity, MetaFileNameStopsThePeerIdAtItsZeroByte) {
    PeerIdentity identity;
    identity.peerId = std::string("HVX\x00\x02", 5) + std::string(15, 'x');
    identity.trackerKey = "0A1B2C3D";
    EXPECT_EQ(PeerIdentities::MetaFileName("C:/dl/", identity), "C:/dl/HVX0A1B2C3D.meta");
}

}  // namespace
