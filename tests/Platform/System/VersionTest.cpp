// The configurable Windows version behind GetVersionExA and GetVersionExW.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Platform/Core/LastError.h"
#include "Platform/System/Version.h"

namespace {

// Checks how the version calls fill records of different sizes from one shared setting. A test
// describes a version, installs it through this scope, and the destructor resets it even when an
// ASSERT ends the test early, which keeps the default test independent of the others. The caller's
// size field selects the plain or the extended record, so it has to be set before each call.
struct VersionScope {
    explicit VersionScope(const Platform::OSVersion& version) { Platform::SetOSVersion(version); }
    ~VersionScope() { Platform::ResetOSVersion(); }
};

TEST(PlatformVersion, RecordSizes) {
    // Five 32-bit fields and 128 characters make 20 + 128 = 148; the extended form adds 8 bytes.
    // The wide text takes 256 bytes, giving 276 and 284.
    EXPECT_EQ(sizeof(OSVERSIONINFOA), 148u);
    EXPECT_EQ(sizeof(OSVERSIONINFOEXA), 156u);
    EXPECT_EQ(sizeof(OSVERSIONINFOW), 276u);
    EXPECT_EQ(sizeof(OSVERSIONINFOEXW), 284u);
}

TEST(PlatformVersion, DefaultIsWindows7ServicePack1) {
    OSVERSIONINFOEXA info;
    // The fill makes any field the call leaves unwritten stand out. The size is set afterwards, or
    // the fill would overwrite it.
    std::memset(&info, 0xCC, sizeof(info));
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_TRUE(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info)));
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.dwMinorVersion, 1u);
    EXPECT_EQ(info.dwBuildNumber, 7601u);
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_STREQ(info.szCSDVersion, "Service Pack 1");
    EXPECT_EQ(info.wServicePackMajor, 1);
    EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);
}

TEST(PlatformVersion, ConfiguredVersionInBothForms) {
    Platform::OSVersion xp;
    xp.major = 5;
    xp.minor = 1;
    xp.build = 2600;
    xp.servicePack = "Service Pack 2";
    xp.servicePackMajor = 2;
    xp.suiteMask = 0x0100;
    VersionScope scope(xp);

    OSVERSIONINFOEXW wide = {};
    wide.dwOSVersionInfoSize = sizeof(wide);
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&wide)));
    EXPECT_EQ(wide.dwMajorVersion, 5u);
    EXPECT_EQ(wide.dwMinorVersion, 1u);
    EXPECT_EQ(wide.dwBuildNumber, 2600u);
    EXPECT_EQ(std::u16string(wide.szCSDVersion), u"Service Pack 2");
    EXPECT_EQ(wide.wServicePackMajor, 2);
    EXPECT_EQ(wide.wSuiteMask, 0x0100);

    // The plain record leaves whatever follows it alone.
    OSVERSIONINFOEXA narrow;
    std::memset(&narrow, 0xCC, sizeof(narrow));
    narrow.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    ASSERT_TRUE(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&narrow)));
    EXPECT_STREQ(narrow.szCSDVersion, "Service Pack 2");
    // This field begins at byte 148, directly after the plain record, so it would be the first one
    // hit by writing too far.
    EXPECT_EQ(narrow.wServicePackMajor, 0xCCCC);
}

TEST(PlatformVersion, ServicePackTextIsCopiedAndBounded) {
    std::string text(200, 'p');
    Platform::OSVersion version;
    version.servicePack = text.c_str();
    VersionScope scope(version);
    text.assign(200, 'q');  // the setting keeps its own copy
    OSVERSIONINFOA info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_TRUE(GetVersionExA(&info));
    // The field holds 128 characters, so 127 remain beside the terminator.
    EXPECT_EQ(std::string(info.szCSDVersion), std::string(127, 'p'));

    Platform::OSVersion none;
    none.servicePack = nullptr;
    Platform::SetOSVersion(none);
    ASSERT_TRUE(GetVersionExA(&info));
    // The record still held the long text, so the call must have written an empty string for the
    // null pointer.
    EXPECT_STREQ(info.szCSDVersion, "");
}

TEST(PlatformVersion, WrongSizesFail) {
    // 147 and 149 miss the plain size by one byte, and 276 and 284 are right only for the wide
    // call. 156 is absent because the narrow call accepts it.
    const DWORD sizes[] = {0, 147, 149, 276, 284};
    for (DWORD size : sizes) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        // The largest record is used so that every claimed size, up to 284, stays within real
        // memory.
        OSVERSIONINFOEXW info = {};
        info.dwOSVersionInfoSize = size;
        SetLastError(0);
        EXPECT_FALSE(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info))) << size;
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    }
    OSVERSIONINFOW wide = {};
    wide.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    EXPECT_FALSE(GetVersionExW(&wide));
    EXPECT_FALSE(GetVersionExA(nullptr));
}

}  // namespace
