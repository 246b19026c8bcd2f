#include <gtest/gtest.h>

#include <dirent.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Platform/File/File.h"
#include "Platform/File/FolderNames.h"
#include "Platform/File/Path.h"
#include "Support/FolderWatches.h"
#include "Support/TempFolder.h"

namespace {

using Platform::FindNameNoCase;

// What a lookup must answer: the folder read now, the first matching name in byte order.
std::string Scan(const std::string& folder, const std::string& name) {
    std::string found;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return found;
    while (dirent* entry = readdir(dir)) {
        if (strcasecmp(entry->d_name, name.c_str()) == 0 && std::strcmp(entry->d_name, ".") != 0 &&
            std::strcmp(entry->d_name, "..") != 0 && (found.empty() || found > entry->d_name))
            found = entry->d_name;
    }
    closedir(dir);
    return found;
}

void Touch(const std::string& path) {
    std::ofstream(path, std::ios::binary) << "x";
}

// A folder large enough to be indexed.
std::string LargeFolder(const TestSupport::TempFolder& temp, const std::string& name, int files = 300) {
    const std::string folder = temp.Join(name);
    EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (int i = 0; i < files; ++i) {
        char file[32];
        std::snprintf(file, sizeof(file), "/File%04d.dat", i);
        Touch(folder + file);
    }
    return folder;
}

// Counts the openings of a folder itself, by any process, through the kernel's notifications.
class FolderOpens {
public:
    explicit FolderOpens(const std::string& folder) : m_notify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(inotify_add_watch(m_notify, folder.c_str(), IN_OPEN | IN_ONLYDIR), 0);
    }
    ~FolderOpens() { close(m_notify); }
    FolderOpens(const FolderOpens&) = delete;
    FolderOpens& operator=(const FolderOpens&) = delete;

    // The openings since the last call.
    int Take() {
        int opens = 0;
        for (const TestSupport::FolderEvent& event : TestSupport::TakeFolderEvents(m_notify))
            opens += (event.mask & IN_OPEN) && event.name.empty() ? 1 : 0;
        return opens;
    }

private:
    int m_notify;
};

std::string Flip(std::string name, std::mt19937& random) {
    for (char& c : name) {
        if (std::isalpha(static_cast<unsigned char>(c)) && random() % 2)
            c = char(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
    }
    return name;
}

// Every change made behind the index's back (by plain system calls) shows in the very next lookup,
// checked against reading the folder, in folders small and large, more than the index keeps.
TEST(FolderNames, LookupsAgreeWithTheFolderAfterEveryChange) {
    TestSupport::TempFolder temp;
    std::vector<std::string> folders = {LargeFolder(temp, "small", 20)};
    for (int i = 0; i < 36; ++i)
        folders.push_back(LargeFolder(temp, "large" + std::to_string(i), 260));
    const std::vector<std::string> names = {"a.txt", "A.TXT", "b.txt", "Sub", "link", "File0007.dat", "file0100.DAT"};
    std::mt19937 random(20261219);
    for (int step = 0; step < 3000; ++step) {
        const std::string& folder = folders[random() % folders.size()];
        const std::string name = folder + "/" + names[random() % names.size()];
        const std::string other = folder + "/" + names[random() % names.size()];
        switch (random() % 6) {
        case 0:
            Touch(name);
            break;
        case 1:
            (void)unlink(name.c_str());
            break;
        case 2:
            (void)rename(name.c_str(), other.c_str());
            break;
        case 3:
            if (mkdir(name.c_str(), 0755) != 0)
                (void)rmdir(name.c_str());
            break;
        case 4:
            (void)symlink("nowhere", name.c_str());
            break;
        case 5:
            (void)link(name.c_str(), other.c_str());
            break;
        }
        const std::string asked = Flip(names[random() % names.size()], random);
        ASSERT_EQ(FindNameNoCase(folder, asked), Scan(folder, asked)) << "step " << step << ": " << asked;
    }
}

// A small folder asked again and again for names it lacks, while its entries change, is read
// once, and every answer is still the folder's.
TEST(FolderNames, ASmallFolderIsReadOnceWhileItChanges) {
    TestSupport::TempFolder temp;
    const std::string folder = LargeFolder(temp, "few", 10);
    FolderOpens opens(folder);
    std::mt19937 random(20261224);
    int reads = 0;
    for (int step = 0; step < 2000; ++step) {
        const std::string name = "File" + std::to_string(random() % 40) + ".dat";
        if (random() % 2)
            Touch(folder + "/" + name);
        else
            (void)unlink((folder + "/" + name).c_str());
        const std::string asked = Flip("file" + std::to_string(random() % 40) + ".DAT", random);
        const std::string found = FindNameNoCase(folder, asked);
        reads += opens.Take();
        ASSERT_EQ(found, Scan(folder, asked)) << "step " << step << ": " << asked;
        (void)opens.Take();  // the check's own reading
    }
    EXPECT_LE(reads, 1);
}

// What an install does before it writes: asking after every file of the destination, none there
// yet, then making each under another case than it is asked by. The destination and its folder
// are read once each, not once per file.
TEST(FolderNames, AnInstallsChecksReadTheDestinationOnce) {
    TestSupport::TempFolder temp;
    const std::string destination = temp.Join("Game");
    ASSERT_EQ(mkdir(destination.c_str(), 0755), 0);
    const std::u16string windows = Platform::HostToWindowsPath(destination);
    FolderOpens opens(destination);
    constexpr int kFiles = 500;
    auto file = [&](const char16_t* folder, int i) {
        return windows + u"\\" + folder + u"\\File" + Platform::ToWide(std::to_string(i)) + u".dat";
    };
    for (int i = 0; i < kFiles; ++i)
        ASSERT_EQ(GetFileAttributesW(file(u"DATA", i).c_str()), INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(CreateDirectoryW((windows + u"\\Data").c_str(), nullptr));
    FolderOpens dataOpens(destination + "/Data");
    for (int i = 0; i < kFiles; ++i) {
        HANDLE made = CreateFileW(file(u"Data", i).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(made, INVALID_HANDLE_VALUE) << i;
        CloseHandle(made);
        ASSERT_NE(GetFileAttributesW(file(u"data", i).c_str()), INVALID_FILE_ATTRIBUTES) << i;
    }
    EXPECT_LE(opens.Take(), 2);
    EXPECT_LE(dataOpens.Take(), 2);
}

// A child's changes reach the parent's index, and a child's own lookups neither see stale names
// nor take the parent's notifications.
TEST(FolderNames, ChangesAndLookupsOfAForkedChild) {
    TestSupport::TempFolder temp;
    const std::string folder = LargeFolder(temp, "shared");
    ASSERT_EQ(FindNameNoCase(folder, "NONE.TXT"), "");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Touch(folder + "/Child.txt");
        const bool seen = FindNameNoCase(folder, "CHILD.TXT") == "Child.txt";
        (void)rename((folder + "/File0001.dat").c_str(), (folder + "/Moved.dat").c_str());
        const bool moved =
            FindNameNoCase(folder, "file0001.DAT").empty() && FindNameNoCase(folder, "moved.DAT") == "Moved.dat";
        _exit(seen && moved ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's lookups were wrong";
    EXPECT_EQ(FindNameNoCase(folder, "child.TXT"), "Child.txt");
    EXPECT_EQ(FindNameNoCase(folder, "FILE0001.DAT"), "");
    EXPECT_EQ(FindNameNoCase(folder, "MOVED.DAT"), "Moved.dat");
}

// Released, the indexes leave no watch for the process's end to wait on, the answers stay the
// folders', and a folder asked about often is indexed again. In a child: the release is for good.
TEST(FolderNames, ReleasedIndexesHoldNoWatchTillAFolderIsAskedAboutOften) {
    TestSupport::TempFolder temp;
    std::vector<std::string> folders;
    for (int i = 0; i < 3; ++i)
        folders.push_back(LargeFolder(temp, "released" + std::to_string(i), 20));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char* failure = nullptr;
        auto expect = [&failure](bool held, const char* what) {
            if (!held && !failure)
                failure = what;
        };
        for (const std::string& folder : folders)
            expect(FindNameNoCase(folder, "NONE") == "", "a name not there");
        expect(TestSupport::FolderWatchesHeld() == 3, "each folder missed in is watched");
        Platform::ReleaseFolderIndexes();
        expect(TestSupport::FolderWatchesHeld() == 0, "released, no watch is left");
        Touch(folders[0] + "/Late.txt");
        (void)unlink((folders[0] + "/File0003.dat").c_str());
        for (int i = 0; i < 3; ++i) {
            expect(FindNameNoCase(folders[0], "LATE.TXT") == "Late.txt", "a name made after the release");
            expect(FindNameNoCase(folders[0], "file0003.DAT") == "", "a name gone after the release");
        }
        expect(TestSupport::FolderWatchesHeld() == 0, "a folder asked about a few times is only read");
        for (int i = 0; i < 10; ++i)
            expect(FindNameNoCase(folders[1], "none" + std::to_string(i)) == "", "a name not there");
        expect(TestSupport::FolderWatchesHeld() == 1, "a folder asked about often is watched again");
        Touch(folders[1] + "/After.TXT");
        expect(FindNameNoCase(folders[1], "after.txt") == "After.TXT", "the new index follows the folder");
        if (failure)
            std::fprintf(stderr, "in the child: %s\n", failure);
        _exit(failure ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's message above";
}

// Far more changes between two lookups than one reading of the notifications holds: every one of
// them is in the next answer, the last ones made as much as the first.
TEST(FolderNames, ManyChangesBetweenTwoLookupsAreAllSeen) {
    TestSupport::TempFolder temp;
    const std::string folder = LargeFolder(temp, "many");
    ASSERT_EQ(FindNameNoCase(folder, "NONE"), "");
    const std::string stem = "/A-name-long-enough-that-few-notifications-fit-in-one-read-";
    constexpr int kMade = 1500;
    for (int i = 0; i < kMade; ++i)
        Touch(folder + stem + std::to_string(i) + ".Dat");
    ASSERT_EQ(rename((folder + "/File0004.dat").c_str(), (folder + "/Renamed.dat").c_str()), 0);
    for (const int i : {0, kMade / 2, kMade - 1}) {
        const std::string name = stem.substr(1) + std::to_string(i) + ".Dat";
        std::string asked = name;
        for (char& c : asked)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(FindNameNoCase(folder, asked), name);
    }
    EXPECT_EQ(FindNameNoCase(folder, "file0004.DAT"), "");
    EXPECT_EQ(FindNameNoCase(folder, "RENAMED.DAT"), "Renamed.dat");
}

// More changes than the kernel queues: the index is dropped and the folder read again.
TEST(FolderNames, OverflowedNotificationsAreNotTrusted) {
    TestSupport::TempFolder temp;
    const std::string folder = LargeFolder(temp, "busy");
    ASSERT_EQ(FindNameNoCase(folder, "FILE0002.DAT"), "File0002.dat");
    int queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    ASSERT_LE(queued, 200000) << "too many events to overflow in a test";
    const std::string churn = folder + "/churn";
    for (int i = 0; i < queued / 2 + 16; ++i) {
        Touch(churn);
        ASSERT_EQ(unlink(churn.c_str()), 0);
    }
    ASSERT_EQ(rename((folder + "/File0002.dat").c_str(), (folder + "/Last.dat").c_str()), 0);
    EXPECT_EQ(FindNameNoCase(folder, "FILE0002.DAT"), "");
    EXPECT_EQ(FindNameNoCase(folder, "last.DAT"), "Last.dat");
    EXPECT_EQ(FindNameNoCase(folder, "CHURN"), "");
}

// The path is looked up anew each time: a folder moved away keeps its names under its new path,
// and the one put in its place is read for its own.
TEST(FolderNames, AFolderReplacedUnderItsPath) {
    TestSupport::TempFolder temp;
    const std::string folder = LargeFolder(temp, "place");
    ASSERT_EQ(FindNameNoCase(folder, "FILE0003.DAT"), "File0003.dat");
    ASSERT_EQ(rename(folder.c_str(), temp.Join("moved").c_str()), 0);
    LargeFolder(temp, "place", 0);
    Touch(folder + "/Fresh.txt");
    EXPECT_EQ(FindNameNoCase(folder, "FILE0003.DAT"), "");
    EXPECT_EQ(FindNameNoCase(folder, "FRESH.TXT"), "Fresh.txt");
    EXPECT_EQ(FindNameNoCase(temp.Join("moved"), "file0003.dat"), "File0003.dat");
    ASSERT_EQ(rename(temp.Join("moved").c_str(), temp.Join("gone").c_str()), 0);
    EXPECT_EQ(FindNameNoCase(temp.Join("moved"), "file0003.dat"), "");
    EXPECT_EQ(FindNameNoCase(temp.Join("none"), "x"), "");
}

}  // namespace
