// The operating system's name, file access checks compared with the host's own test(1) as another
// user, and the machine identity compared with sha1sum over the record it hashes.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/System/Version.h"
#include "Shared/Oracle.h"
#include "Shared/SystemIdentity.h"

namespace {

// A folder every user may walk through, removed with what is in it.
class OpenFolder {
public:
    OpenFolder() {
        char pattern[] = "/tmp/hx-access-XXXXXX";
        // mkdtemp writes the real name into the array and makes the folder with mode 0700. The
        // chmod below opens it, since another user could otherwise not reach the files whatever
        // their own modes.
        m_path = mkdtemp(pattern) ? pattern : "";
        chmod(m_path.c_str(), 0755);
    }
    ~OpenFolder() { Oracle::RunCommand("rm -rf '" + m_path + "'"); }
    // A copy would remove the same folder a second time, perhaps while the other object still uses
    // it.
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    std::string Join(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}  // namespace

TEST(SystemIdentity, OperatingSystemNames) {
    struct Row {
        uint32_t major, minor, spMajor, spMinor;
        const char* name;
    };
    // 5.2 shares the name of 5.1, and versions without a product name, 6.2 and 10.0, fall back to
    // their numbers. The service pack's minor number shows only beside a major one: 2 and 1 give
    // "Service Pack 2.1", while 0 and 1 add nothing.
    const Row rows[] = {
        {5, 2, 0, 0, "Windows XP"},
        {5, 1, 3, 0, "Windows XP Service Pack 3"},
        {6, 2, 0, 0, "Windows 6.2"},
        {4, 0, 6, 0, "Windows NT 4.0 Service Pack 6"},
        {5, 0, 2, 1, "Windows 2000 Service Pack 2.1"},
        {6, 0, 0, 1, "Windows Vista"},
        {6, 1, 1, 0, "Windows 7 Service Pack 1"},
        {10, 0, 0, 0, "Windows 10.0"},
    };
    for (const Row& row : rows) {
        OSVersionInfo info{row.major, row.minor, 0, 1, row.spMajor, row.spMinor, OSVersionInfo::kPlatformNT};
        EXPECT_EQ(GetOSDisplayName(info), row.name);
    }
    Platform::OSVersion version;
    version.major = 5;
    version.minor = 1;
    version.build = 2600;
    version.servicePackMajor = 2;
    Platform::SetOSVersion(version);
    OSVersionInfo info{};
    // A value no platform has, so the check below proves that the call fills the field in.
    info.platform = 99;
    GetOSVersionInfo(info);
    // The override is process-wide and is taken back before the checks, so no result here can
    // carry it into another test.
    Platform::ResetOSVersion();
    EXPECT_EQ(info.build, 2600u);
    EXPECT_EQ(info.platform, static_cast<uint32_t>(OSVersionInfo::kPlatformNT));
    EXPECT_EQ(GetOSDisplayName(info), "Windows XP Service Pack 2");
}

TEST(SystemIdentity, AccessChecksAgreeWithTheHostForTheUserAndForNobody) {
    OpenFolder folder;
    struct Entry {
        const char* name;
        mode_t mode;
        bool directory;
    };
    // The modes cover cases where the permission classes disagree. "group" gives its owner nothing
    // but its group everything: a plain owner is refused, because only the first class that
    // matches counts. For root, reading and writing pass whatever the mode, but executing a file
    // needs at least one x bit.
    const Entry entries[] = {
        {"private", 0600, false}, {"shared", 0644, false}, {"program", 0755, false},
        {"group", 0070, false},   {"open", 0777, false},   {"closed", 0000, false},
        {"folder", 0700, true},   {"public", 0755, true},  {"ownerexec", 0100, false},
    };
    std::vector<std::string> paths;
    for (const Entry& entry : entries) {
        const std::string path = folder.Join(entry.name);
        if (entry.directory)
            ASSERT_EQ(mkdir(path.c_str(), entry.mode), 0);
        else
            std::ofstream(path) << "x";
        // mkdir's mode is cut by the umask and the stream picks its own, so the exact mode is set
        // afterwards.
        ASSERT_EQ(chmod(path.c_str(), entry.mode), 0);
        paths.push_back(path);
    }
    // This path is listed but never made; both sides have to answer "---" for it.
    paths.push_back(folder.Join("missing"));
    // Gives one line per path with a letter for each right granted and a dash for each refused:
    // the owner of "private" gets "rw-". The prefix runs test as another user.
    auto host = [&](const std::string& prefix) {
        std::string lines;
        for (const std::string& path : paths) {
            for (const char* flag : {"-r", "-w", "-x"}) {
                int status = 0;
                Oracle::RunCommand(prefix + "test " + flag + " '" + path + "'", &status);
                lines += status == 0 ? flag[1] : '-';
            }
            lines += "\n";
        }
        return lines;
    };
    std::string ours, arguments;
    for (const std::string& path : paths) {
        ours += CheckFileAccess(path.c_str(), kAccessRead) ? 'r' : '-';
        ours += CheckFileAccess(path.c_str(), kAccessWrite) ? 'w' : '-';
        ours += CheckFileAccess(path.c_str(), kAccessExecute) ? 'x' : '-';
        ours += "\n";
        arguments += " '" + path + "'";
    }
    EXPECT_EQ(ours, host(""));
    EXPECT_FALSE(CheckFileAccess(paths[0].c_str(), 0));  // nothing asked, nothing granted
    EXPECT_FALSE(CheckFileAccess(folder.Join("missing").c_str(), kAccessRead));
    // The comparison for the current user is already done here; only root can go on to take
    // another user's id.
    if (geteuid() != 0)
        GTEST_SKIP() << "running as another user needs root";
    // Only the user id changes and the group id stays, so the "group" entry is decided by its
    // group bits in this second round.
    const std::string nobody = "setpriv --reuid=65534 ";
    int status = 0;
    // The check runs in a separate program because this process keeps its own user id. Its output
    // has the same line format as host's.
    const std::string theirs = Oracle::RunCommand(nobody + "'" + HX_IDENTITY_PROBE + "' access" + arguments, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(theirs, host(nobody));
    EXPECT_NE(theirs, ours);  // the check is not the same for everyone
}

TEST(SystemIdentity, TheMachineIdIsTheSha1OfItsRecordAndStaysTheSame) {
    MachineRecord record;
    // The record is built here apart from the one GetMachineId hashes, so the sums agree only if
    // both come out the same.
    ASSERT_TRUE(BuildMachineRecord(record));
    // Nothing that changes while the machine runs: the free-space field and every gap are zero.
    const std::string name(reinterpret_cast<const char*>(record.bytes));
    // The name ends at its first zero byte, and the rest of its 256-byte field has to be zero:
    // stray bytes there would change the hash from one run to the next.
    for (size_t i = name.size(); i < 256; ++i)
        ASSERT_EQ(record.bytes[i], 0) << i;
    EXPECT_EQ(record.bytes[262] | record.bytes[263], 0);
    for (size_t i = 288; i < kMachineRecordSize; ++i)
        EXPECT_EQ(record.bytes[i], 0) << i;
    char path[] = "/tmp/hx-machine-record-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, record.bytes, sizeof(record.bytes)), static_cast<ssize_t>(sizeof(record.bytes)));
    close(fd);
    // The file is closed before it is hashed and removed only afterwards, since sha1sum opens it
    // by its path.
    const std::string sum = Oracle::RunCommand(std::string("sha1sum '") + path + "'");
    unlink(path);
    uint8_t id[16];
    ASSERT_TRUE(GetMachineId(id));
    // A SHA-1 sum is 20 bytes, printed as 40 hex digits. The id keeps the first 16 bytes, hence
    // the first 32 digits.
    EXPECT_EQ(Oracle::Hex(id, sizeof(id)), sum.substr(0, 32));
    uint8_t again[16];
    ASSERT_TRUE(GetMachineId(again));
    EXPECT_EQ(Oracle::Hex(again, 16), Oracle::Hex(id, 16));
    // A second process (as after a restart) computes the same identity.
    EXPECT_EQ(Oracle::RunCommand(std::string("'") + HX_IDENTITY_PROBE + "' id"), Oracle::Hex(id, 16) + "\n");
}
