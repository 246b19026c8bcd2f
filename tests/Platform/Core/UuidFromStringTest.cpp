/*
 * Reads a UUID from text, field by field, then checks that malformed text is refused and that a
 * null pointer gives the nil UUID.
 */
#include <gtest/gtest.h>

#include "Platform/Core/Rpc.h"

namespace {

TEST(UuidFromString, OnlyTheExactFormIsRead) {
    UUID uuid = {};
    ASSERT_EQ(UuidFromStringW(u"0123abcd-EF01-2345-6789-abcdef012345", &uuid), RPC_S_OK);
    EXPECT_EQ(uuid.Data1, 0x0123abcdu);
    EXPECT_EQ(uuid.Data2, 0xEF01);
    EXPECT_EQ(uuid.Data3, 0x2345);
    EXPECT_EQ(uuid.Data4[0], 0x67);
    EXPECT_EQ(uuid.Data4[7], 0x45);
    // Braces, one digit too few or too many, a non-hex letter and trailing text all fail. The row
    // with its first hyphen moved to the end still has 36 characters, so checking the length alone
    // would let it through.
    const char16_t* bad[] = {
        u"",
        u"{0123abcd-ef01-2345-6789-abcdef012345}",
        u"0123abcd-ef01-2345-6789-abcdef01234",
        u"0123abcd-ef01-2345-6789-abcdef0123456",
        u"0123abcd-ef01-2345-6789-abcdef01234g",
        u"0123abcdef01-2345-6789-abcdef012345-",
        u"..\\..\\Windows\\System32\\drivers-xx",
        u"0123abcd-ef01-2345-6789-abcdef012345\\..",
    };
    for (const char16_t* text : bad) {
        UUID kept = uuid;
        EXPECT_EQ(UuidFromStringW(text, &kept), RPC_S_INVALID_STRING_UUID);
        EXPECT_EQ(kept.Data1, uuid.Data1);
    }
    ASSERT_EQ(UuidFromStringW(nullptr, &uuid), RPC_S_OK);
    EXPECT_EQ(uuid.Data1, 0u);
}

}  // namespace
