// Volumes as a whole: their roots, with coreutils' stat as the oracle, and their flushes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"
#include "Platform/File/VolumeFlush.h"
#include "Support/TempFolder.h"

namespace {

using Platform::ToUtf8;
using Platform::ToWide;

// The host folder the volume of the path is mounted on, as stat(1) reports it.
std::string MountFolder(const std::string& host) {
    std::string folder;
    if (FILE* out = popen(("stat -c %m '" + host + "'").c_str(), "r")) {
        char line[4096];
        if (fgets(line, sizeof(line), out))
            folder = line;
        pclose(out);
    }
    while (!folder.empty() && folder.back() == '\n')
        folder.pop_back();
    return folder;
}

std::string Windows(const std::string& host) {
    return ToUtf8(Platform::HostToWindowsPath(host));
}

std::string VolumeOf(const std::string& windowsPath) {
    WCHAR root[1024] = {};
    if (!GetVolumePathNameW(ToWide(windowsPath).c_str(), root, 1024))
        return "error " + std::to_string(GetLastError());
    return ToUtf8(root);
}

}  // namespace

TEST(VolumeFlush, TheVolumeRootOfAPathIsWhereItsFileSystemIsMounted) {
    TestSupport::TempFolder temp;
    std::ofstream(temp.Join("file.bin")) << "bytes";
    for (const std::string& host : {temp.Join("file.bin"), temp.Path(), std::string("/proc/self/status"),
                                    std::string("/proc"), std::string("/")}) {
        SCOPED_TRACE(host);
        const std::string mount = MountFolder(host);
        ASSERT_FALSE(mount.empty()) << "stat (coreutils) did not answer";
        std::string expected = Windows(mount);
        if (expected.back() != '\\')
            expected += '\\';
        EXPECT_EQ(VolumeOf(Windows(host)), expected);
    }
    EXPECT_EQ(VolumeOf(Windows("/proc/self/status")), "Z:\\proc\\");
}

TEST(VolumeFlush, AMissingPathOrAShortBufferIsAnError) {
    TestSupport::TempFolder temp;
    const std::string missing = Windows(temp.Join("missing"));
    EXPECT_EQ(VolumeOf(missing), "error " + std::to_string(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(VolumeOf(missing + "\\below"), "error " + std::to_string(ERROR_PATH_NOT_FOUND));
    WCHAR root[3] = {};
    EXPECT_FALSE(GetVolumePathNameW(u"Z:\\proc\\self", root, 3));
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

    EXPECT_FALSE(FlushVolumeBuffersW(ToWide(missing).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(VolumeFlush, FlushesTheVolumeOfAFileOrFolder) {
    TestSupport::TempFolder temp;
    std::ofstream(temp.Join("file.bin")) << "bytes";
    for (const std::string& host : {temp.Path(), temp.Join("file.bin")}) {
        SCOPED_TRACE(host);
        EXPECT_TRUE(FlushVolumeBuffersW(ToWide(Windows(host)).c_str())) << GetLastError();
        WCHAR root[1024] = {};
        ASSERT_TRUE(GetVolumePathNameW(ToWide(Windows(host)).c_str(), root, 1024));
        EXPECT_TRUE(FlushVolumeBuffersW(root)) << GetLastError();
    }
}
