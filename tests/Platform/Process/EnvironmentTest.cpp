// The process environment of the stand-in: values set and removed, the sizes GetEnvironmentVariableW
// reports, and the whole block.
#include <gtest/gtest.h>

#include <string>

#include "Platform/Process/Environment.h"
#include "Platform/Core/LastError.h"

namespace {

const WCHAR kName[] = u"HX_ENVIRONMENT_TEST";

std::u16string Block() {
    std::u16string all;
    LPWSTR block = GetEnvironmentStringsW();
    // Entries lie back to back, each with its own terminator, and an empty entry ends the block,
    // so length + 1 steps to the next one.
    for (const WCHAR* entry = block; *entry; entry += std::char_traits<WCHAR>::length(entry) + 1) {
        all += std::u16string(entry) + u"\n";
    }
    EXPECT_TRUE(FreeEnvironmentStringsW(block));
    return all;
}

TEST(Environment, AVariableIsSetReadInItsSizesAndRemoved) {
    ASSERT_TRUE(SetEnvironmentVariableW(kName, u"caf\u00e9"));
    WCHAR small[4];
    // Four characters and the terminator need 5 units, one more than the buffer has, so the size
    // needed comes back. With room enough, as in the next call, the result is the length 4 without
    // the terminator.
    EXPECT_EQ(GetEnvironmentVariableW(kName, small, 4), 5u) << "the size needed, terminator included";
    WCHAR buffer[16];
    EXPECT_EQ(GetEnvironmentVariableW(kName, buffer, 16), 4u);
    EXPECT_EQ(std::u16string(buffer), u"caf\u00e9");
    // The newline Block puts after each entry makes this match the whole value, not just its
    // start.
    EXPECT_NE(Block().find(u"HX_ENVIRONMENT_TEST=caf\u00e9\n"), std::u16string::npos);

    ASSERT_TRUE(SetEnvironmentVariableW(kName, nullptr));
    EXPECT_EQ(GetEnvironmentVariableW(kName, buffer, 16), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ENVVAR_NOT_FOUND));
    EXPECT_EQ(Block().find(u"HX_ENVIRONMENT_TEST="), std::u16string::npos);

    EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(SetEnvironmentVariableW(u"", u"x"));
}

}  // namespace
