#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "Engine/PeerIdentity.h"

namespace {

TEST(PeerIdentity, LayoutAndANewIdentityEachCall) {
    std::set<std::string> ids;
    std::set<std::string> keys;
    for (int i = 0; i < 3; ++i) {
        const PeerIdentity identity = PeerIdentities::Make("C:\\Games\\Title");
        ASSERT_EQ(identity.peerId.size(), 20u);
        EXPECT_EQ(identity.peerId.substr(0, 5), std::string("HVX\x00\x02", 5));
        ASSERT_EQ(identity.trackerKey.size(), 8u);
        for (char c : identity.trackerKey) {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << identity.trackerKey;
        }
        ids.insert(identity.peerId);
        keys.insert(identity.trackerKey);
    }
    EXPECT_EQ(ids.size(), 3u);  // the per-process counter makes each one new
    EXPECT_EQ(keys.size(), 3u);
}

TEST(PeerIdentity, MetaFileNameStopsThePeerIdAtItsZeroByte) {
    PeerIdentity identity;
    identity.peerId = std::string("HVX\x00\x02", 5) + std::string(15, 'x');
    identity.trackerKey = "0A1B2C3D";
    EXPECT_EQ(PeerIdentities::MetaFileName("C:/dl/", identity), "C:/dl/HVX0A1B2C3D.meta");
}

}  // namespace
