/*
 * Writes members through the library's file calls and reads archives back to compare them with
 * what a test expects. ArchiveHolds opens an archive, compares the members' bytes first and then
 * the names in the listfile, and leaves the first difference in *why; ExpectArchiveHolds turns
 * that result into a test expectation. The backup checks look for files beside the archive, named
 * by adding a suffix to its path.
 */
#include "packages/tarnok/WriteTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "System/File/File.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/TnkTestArchive.h"

namespace TnkTest {

bool AddMember(ArchiveHandle archive, const std::string& name, const Bytes& data, uint32_t flags, uint32_t piece) {
    KFileHandle* file = nullptr;
    if (!KFileCreateFile(archive, name.c_str(), data.size(), flags, &file))
        return false;
    bool ok = true;
    // A piece of 0 takes the whole data in one step. Empty data never enters the loop, so such a
    // member is created and closed without a write.
    const size_t step = piece == 0 ? std::max<size_t>(data.size(), 1) : piece;
    for (size_t done = 0; ok && done < data.size(); done += step)
        ok = KFileWriteFile(file, data.data() + done, uint32_t(std::min(step, data.size() - done)));
    // The close comes first in the condition so that the handle is closed even after a failed
    // write.
    return KFileCloseFile(file) && ok;
}

std::vector<std::string> ListfileNames(ArchiveHandle archive) {
    Bytes text;
    std::vector<std::string> names;
    if (!ReadMember(archive, "(listfile)", &text))
        return names;
    std::string line;
    for (uint8_t ch : text) {
        // CR and LF each end a line, so a CRLF pair leaves an empty line between them, which is
        // skipped.
        if (ch == '\r' || ch == '\n') {
            if (!line.empty())
                names.push_back(line);
            line.clear();
        } else {
            line += char(ch);
        }
    }
    // The last name may have no line end after it.
    if (!line.empty())
        names.push_back(line);
    return names;
}

bool ArchiveHolds(const std::string& path, const std::map<std::string, Bytes>& members, std::string* why) {
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive(path.c_str(), 0, 0, &archive)) {
        *why = "the archive does not open";
        return false;
    }
    bool ok = true;
    for (const auto& [name, data] : members) {
        Bytes back;
        if (!ReadMember(archive, name, &back) || back != data) {
            *why = "member " + name + " differs";
            ok = false;
            // Leaving the loop instead of returning lets the archive be closed below.
            break;
        }
    }
    if (ok) {
        std::vector<std::string> listed = ListfileNames(archive);
        std::vector<std::string> wanted;
        for (const auto& entry : members)
            wanted.push_back(entry.first);
        // The map already yields its names in sorted order, so sorting the listed names is enough.
        // A name listed twice still counts as a difference.
        std::sort(listed.begin(), listed.end());
        if (listed != wanted) {
            *why = "the listfile names other members:";
            for (const std::string& name : listed)
                *why += " " + name;
            ok = false;
        }
    }
    EXPECT_TRUE(KFileCloseArchive(archive));
    return ok;
}

void ExpectArchiveHolds(const std::string& path, const std::map<std::string, Bytes>& members) {
    std::string why;
    EXPECT_TRUE(ArchiveHolds(path, members, &why)) << why;
}

bool BackupExists(const std::string& archivePath) {
    return File::GetKind((archivePath + ".writeCacheBackup").c_str()) == File::kKindFile;
}

// A file that cannot be opened gives empty bytes, the same as an empty file.
Bytes ReadDiskFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool KeptBackupExists(const std::string& archivePath) {
    return File::GetKind((archivePath + ".writeCacheBackup.kept").c_str()) == File::kKindFile;
}

}  // namespace TnkTest
