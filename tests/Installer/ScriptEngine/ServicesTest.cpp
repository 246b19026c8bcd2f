// What the script engine and the patching code rely on of the core, the archive library and the
// shared services, one row per interface as the later installer code calls it.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Shared/Version/ComponentVersion.h"
#include "Support/TempFolder.h"
#include "System/File/File.h"
#include "System/Hardware/Hardware.h"
#include "System/Hash/Hash.h"
#include "System/Memory/Buffer.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "System/Thread/Sync.h"
#include "System/Util/ThreadSafeQueue.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileEnum.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/WriteCacheBackup.h"

namespace {

// The label is what a failure prints, so it states the expected behaviour; the function returns
// whether that behaviour was seen.
struct Row {
    const char* interface;
    std::function<bool()> holds;
};

// Runs the rows in the order given, which matters because some rows use files or handles left by
// earlier ones. EXPECT_TRUE lets the remaining rows run after a failure.
void Check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        EXPECT_TRUE(row.holds()) << row.interface;
    }
}

// A capacity below 261 tests truncation; it must not exceed 261, the real size of the buffer.
std::string Joined(const char* first, const char* second, size_t capacity = 261) {
    char buffer[261];
    String::JoinPath(buffer, capacity, first, second);
    return buffer;
}

TEST(CoreServices, TheInterfacesTheInstallerCalls) {
    TestSupport::TempFolder folder;
    const std::string file = folder.Join("file.txt");
    // The temporary stream is closed at the end of this statement, so the three bytes are in the
    // file before a row asks for its kind or size.
    std::ofstream(file) << "abc";
    Check({
        {"Memory::Free of null",
         [] {
             // There is no result to compare: the row holds if the call returns.
             Memory::Free(nullptr, 0, __FILE__, __LINE__, "t");
             return true;
         }},
        {"Memory::GetPhysicalMemorySize", [] { return Memory::GetPhysicalMemorySize() > (64u << 20); }},
        {"MemCopy overlapping",
         [] {
             char text[] = "abcdef";
             // Source and target overlap by three bytes. Copying abcd as it was gives aabcdf,
             // while a plain forward byte loop would read its own output and give aaaaaf.
             MemCopy(text + 1, text, 4);
             return std::string(text) == "aabcdf";
         }},
        {"Atomic::Increment returns the new value",
         [] {
             volatile LONG count = 1;
             return Atomic::Increment(&count) == 2 && Atomic::Decrement(&count) == 1;
         }},
        {"Hardware::GetProcessorClock in Hz", [] { return Hardware::GetProcessorClock() > 1000000u; }},
        {"Buffer::Resize keeps the old bytes",
         [] {
             Halvorix::Util::Buffer<0, unsigned char> buffer;
             buffer.Resize(4);
             memcpy(buffer.Data(), "wxyz", 4);
             buffer.Resize(8);
             // The comparison has to come before Resize(0), after which there are no bytes left to
             // compare.
             bool kept = memcmp(buffer.Data(), "wxyz", 4) == 0 && buffer.Size() == 8;
             buffer.Resize(0);
             return kept && buffer.Size() == 0;
         }},
        {"ThreadSafeQueue first in first out",
         [] {
             Halvorix::Util::ThreadSafeQueue<int> queue;
             queue.Push(1);
             queue.Push(2);
             int out = 0;
             // The && chain fixes the order: out is checked after one pop and before the next
             // overwrites it. The third pop must fail because the queue is empty.
             return queue.TryPop(&out) && out == 1 && queue.TryPop(&out) && out == 2 && !queue.TryPop(&out);
         }},
        {"String::Append bounded",
         [] {
             char text[6] = "ab";
             // The limit is the size of the whole buffer with its terminator, not the room left.
             // Of the 6 bytes, 5 hold characters, so ab takes cde and drops fgh; the result 5 is
             // the new length.
             return String::Append(text, "cdefgh", sizeof(text)) == 5 && std::string(text) == "abcde";
         }},
        {"String::Equals false for null", [] { return !String::Equals(nullptr, "") && String::Equals("a", "a"); }},
        {"String::EqualsNoCaseN", [] { return String::EqualsNoCaseN("ABCx", "abcy", 3); }},
        {"String::Compare null first",
         [] { return String::Compare(nullptr, "a") < 0 && String::Compare("b", "a") == 1; }},
        {"String::LessNoCaseStd",
         [] { return String::LessNoCaseStd()("a", "B") && !String::LessNoCaseStd()("B", "b"); }},
        {"String::FindChar null character", [] { return String::FindChar("abc", 0, 3) == nullptr; }},
        {"String::FindSubstringNoCase",
         [] {
             const char* text = "Data\\Common.TNK";
             // The result points into the searched text: Data and its backslash take 5 characters,
             // so the match starts at text + 5.
             return String::FindSubstringNoCase(text, "common", String::kUnbounded) == text + 5;
         }},
        {"String::FindFilename", [] { return std::string(String::FindFilename("a/b\\c.txt")) == "c.txt"; }},
        {"String::FindExtension of the last component",
         [] {
             // The last dot of the last component decides: b.tar.gz gives gz, not tar.gz, and the
             // dot in the folder a.d does not count for b.
             return std::string(String::FindExtension("a.d/b.tar.gz")) == "gz" &&
                    std::string(String::FindExtension("a.d/b")) == "";
         }},
        {"String::SplitPath",
         [] {
             char folderPart[32], name[32];
             String::SplitPath("x/y/z.txt", folderPart, sizeof(folderPart), name, sizeof(name));
             // The folder part keeps its trailing separator, so the two parts put together give
             // the input again.
             return std::string(folderPart) == "x/y/" && std::string(name) == "z.txt";
         }},
        {"String::JoinPath adds one separator", [] { return Joined("C:\\Games", "Data") == "C:\\Games\\Data"; }},
        {"String::JoinPath keeps the first part's separator",
         [] { return Joined("C:\\Games\\", "Data") == "C:\\Games\\Data"; }},
        {"String::JoinPath makes separators alike", [] { return Joined("C:\\Games", "a/b") == "C:\\Games\\a\\b"; }},
        {"String::JoinPath of an empty first part", [] { return Joined("", "a/b") == "a/b"; }},
        {"String::JoinPath bounded", [] { return Joined("abc", "def", 5) == "abc\\"; }},
        {"String::MakeBackslashPath",
         [] {
             char out[16];
             return std::string(String::MakeBackslashPath("a/b/c", out, sizeof(out))) == "a\\b\\c";
         }},
        {"String::Format positional",
         [] {
             char out[32];
             // The numbers in the format choose the arguments: %2$s takes x and %1$d takes 5,
             // although 5 is passed first.
             String::Format(out, sizeof(out), "%2$s-%1$d", 5, "x");
             return std::string(out) == "x-5";
         }},
        {"String::WideToUtf8",
         [] {
             char out[16];
             size_t written = 0;
             (void)String::WideToUtf8(out, sizeof(out), u"\u00e9t\u00e9", -1, &written, nullptr);
             // Each accented letter becomes two bytes and the t one, five bytes in all. The t can
             // follow the escape directly because it is not a hexadecimal digit.
             return std::string(out) == "\xC3\xA9t\xC3\xA9";
         }},
        {"Hash::FNV1a offset basis for empty and null",
         [] {
             // The variants must agree on the same text, or a key hashed through one would not
             // match a value hashed through another. Null hashes like empty text.
             return Hash::FNV1a("") == 0x811C9DC5u && Hash::FNV1a(nullptr) == 0x811C9DC5u &&
                    Hash::FNV1a("a") == 0xE40C292Cu && Hash::FNV1aOfString("a") == 0xE40C292Cu &&
                    Hash::FNV1aFunctor()(std::string("a")) == 0xE40C292Cu;
         }},
        {"File::GetKind",
         [&] {
             // The kinds expected here are 0 for nothing at the path, 1 for a file and 2 for a
             // directory.
             return File::GetKind(file.c_str()) == 1 && File::GetKind(folder.Path().c_str()) == 2 &&
                    File::GetKind(folder.Join("none").c_str()) == 0 && File::IsFile(file.c_str()) &&
                    File::IsDirectory(folder.Path().c_str());
         }},
        {"File::GetAttributes is the read-only bit", [&] { return !File::GetAttributes(file.c_str()); }},
        {"File::GetFileInfo size",
         [&] {
             File::Info info{};
             // The file holds abc from the start of the test, hence 3.
             return File::GetFileInfo(file.c_str(), info) && uint32_t(info.size) == 3;
         }},
        {"File::TestOpen creates",
         [&] {
             // Leaves new.bin in the folder on purpose: the row for File::Move below renames it,
             // so the two rows must keep this order.
             return File::TestOpen(folder.Join("new.bin").c_str(), 0x40f) &&
                    File::IsFile(folder.Join("new.bin").c_str());
         }},
        {"File::CreateDirectory with parents, RemoveDirectoryRecursive",
         [&] {
             const std::string deep = folder.Join("a/b/c");
             // Neither a nor a/b exists yet, so the first call has to create the parents too.
             // Removing a then has to take the nested folders with it.
             return File::CreateDirectory(deep.c_str(), true, false) && File::IsDirectory(deep.c_str()) &&
                    File::RemoveDirectoryRecursive(folder.Join("a").c_str(), false) &&
                    !File::IsDirectory(folder.Join("a").c_str());
         }},
        {"File::Move and File::Delete",
         [&] {
             const std::string moved = folder.Join("moved.bin");
             // Needs new.bin from the TestOpen row. The delete runs only if the move succeeded,
             // and it also tidies up.
             return File::Move(folder.Join("new.bin").c_str(), moved.c_str()) && File::Delete(moved.c_str()) &&
                    !File::IsFile(moved.c_str());
         }},
        {"File::GetRootChars",
         [] {
             return File::GetRootChars("C:") == 2 && File::GetRootChars("C:\\x") == 3 &&
                    File::GetRootChars("\\\\server\\share\\x") == 15 && File::GetRootChars("a\\b") == 0;
         }},
    });
}

// The rows form one session on a single archive: create, write, inspect, close, reopen, read,
// list, close. They capture archive by reference, so the handle from the reopening row reaches the
// rows after it. Moving a row across a close changes what it tests.
TEST(ArchiveServices, TheInterfacesTheInstallerCalls) {
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("data.tnk");
    ArchiveHandle archive = 0;
    // ASSERT_TRUE ends the test here on failure, since the rows are meaningless without an open
    // archive.
    ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    Check({
        {"KFileCreateFile refuses CR and LF",
         [&] {
             KFileHandle* file = nullptr;
             return !KFileCreateFile(archive, "bad\nname", 1, 0, &file);
         }},
        {"KFileCreateFile and KFileWriteFile",
         [&] {
             KFileHandle* file = nullptr;
             // The size is declared when the member is created and matches the 5 bytes then
             // written. Later rows look this member up by name and content.
             return KFileCreateFile(archive, "Dir\\Member.txt", 5, 0, &file) && KFileWriteFile(file, "hello", 5) &&
                    KFileCloseFile(file);
         }},
        {"KFileCloseFile of null", [] { return KFileCloseFile(nullptr); }},
        {"KFileGetArchiveName",
         [&] {
             char name[261] = {};
             // Searches for the file name instead of comparing the whole text, so the row does not
             // depend on how the folder is spelled.
             return KFileGetArchiveName(archive, name, sizeof(name)) &&
                    std::string(name).find("data.tnk") != std::string::npos;
         }},
        {"KFileFindOpenArchive ignores case",
         [&] {
             std::string upper = path;
             // data.tnk has 8 characters, so this changes the case of the file name alone and
             // leaves the folder part as it was.
             upper.replace(upper.size() - 8, 8, "DATA.TNK");
             return KFileFindOpenArchive(upper.c_str()) == archive;
         }},
        {"KFileSetArchiveTag and KFileGetArchiveTag",
         [&] {
             // The first comparison shows that a newly created archive has tag 0, so the 77 read
             // back can only come from the call in between.
             return KFileGetArchiveTag(archive) == 0 && KFileSetArchiveTag(archive, 77) &&
                    KFileGetArchiveTag(archive) == 77;
         }},
        {"KFileGetNextArchive from 0",
         [&] {
             // Passing 0 starts the walk and getting 0 ends it. The archive may come at any
             // position, as other archives could be open too.
             for (ArchiveHandle at = KFileGetNextArchive(0); at != 0; at = KFileGetNextArchive(at)) {
                 if (at == archive) {
                     return true;
                 }
             }
             return false;
         }},
        {"KFileCloseArchive writes back", [&] { return KFileCloseArchive(archive); }},
        {"KFileOpenArchive of a missing path, last error 2",
         [&] {
             ArchiveHandle missing = 0;
             // Runs while the test's own archive is closed. The error is read straight after the
             // failing open, before another call can replace it.
             return !KFileOpenArchive(folder.Join("none.tnk").c_str(), 0, 0, &missing) && KFileGetLastError() == 2;
         }},
        {"KFileOpenArchive and KFileOpenFileEx from the archive",
         [&] {
             // Puts the new handle into the shared variable; the rows below, including the final
             // close, work on it.
             if (!KFileOpenArchive(path.c_str(), 0, 0, &archive)) {
                 return false;
             }
             KFileHandle* file = nullptr;
             // The member was stored as Dir\Member.txt, so this lookup shows that neither case nor
             // the kind of slash matters.
             uint32_t found = KFileOpenFileEx(archive, "dir/member.txt", 0, &file);
             char text[8] = {};
             uint32_t read = 0;
             // Asking for 8 bytes of a 5-byte member still succeeds and reports 5. The buffer
             // starts zeroed, so the text is terminated after hello.
             bool ok = found == 1 && KFileGetFileSize(file) == 5 && KFileReadFile(file, text, 8, &read) && read == 5 &&
                       std::string(text) == "hello";
             // The close stands first so that it runs even when ok is false.
             return KFileCloseFile(file) && ok;
         }},
        {"KFileOpenFileEx of a missing name, last error 2",
         [&] {
             KFileHandle* file = nullptr;
             return KFileOpenFileEx(archive, "none.txt", 0, &file) == 0 && KFileGetLastError() == 2;
         }},
        {"KFileLocateFile",
         [&] {
             return KFileLocateFile(archive, "Dir\\Member.txt", 0, nullptr) != 0 &&
                    KFileLocateFile(archive, "none", 0, nullptr) == 0;
         }},
        {"KFileOpenArchiveEnumerator lists with backslashes",
         [&] {
             Halvorix::Tarnok::Enumerator* enumerator = nullptr;
             if (!KFileOpenArchiveEnumerator(archive, nullptr, 2 | 1, &enumerator)) {
                 return false;
             }
             char name[261];
             bool found = false;
             // The kind is assigned in the condition and 0 ends the list. The loop runs on after a
             // match, and found keeps its value once set.
             for (uint32_t kind; (kind = KFileEnumeratorNext(enumerator, name, sizeof(name))) != 0;) {
                 found = found || (kind == 2 && std::string(name) == "Dir\\Member.txt");
             }
             // Closing comes first, so the enumerator is released whether or not the member was
             // seen.
             return KFileCloseEnumerator(enumerator) && found;
         }},
        {"MakeWriteCacheBackupName",
         [&] { return Halvorix::Tarnok::MakeWriteCacheBackupName(path) == path + ".writeCacheBackup"; }},
        {"KFileCloseArchive", [&] { return KFileCloseArchive(archive); }},
    });
}

// The expected integer in the first row follows from the characters: K is 0x4B and 2 is 0x32, so
// they fill the two upper bytes and the lower two stay zero.
TEST(SharedServices, TheInterfacesThePatchingCodeCalls) {
    Check({
        {"Version::CodeToInt first byte most significant",
         [] { return Version::CodeToInt(Version::StringToCode("K2")) == 0x4B320000u; }},
        {"Version::StringToCode and CodeToString skip zero bytes",
         [] {
             // A code holds four characters, so the xx of enUSxx is dropped. K2 leaves two zero
             // bytes, which must not turn up in the text.
             return Version::CodeToString(Version::StringToCode("enUSxx")) == "enUS" &&
                    Version::CodeToString(Version::StringToCode("K2")) == "K2";
         }},
        {"Version::ComponentVersion::Parse",
         [] {
             // Exactly four non-negative numbers make a version. Three parts, empty text or a
             // negative part give an invalid one instead of a partly filled one.
             return Version::ComponentVersion::Parse("1.2.3.4") == Version::ComponentVersion(1, 2, 3, 4) &&
                    !Version::ComponentVersion::Parse("1.2.3").IsValid() &&
                    !Version::ComponentVersion::Parse("").IsValid() &&
                    !Version::ComponentVersion::Parse("1.-2.3.4").IsValid();
         }},
        {"Version::ComponentVersion::Reset and Assign",
         [] {
             Version::ComponentVersion version(1, 2, 3, 4), copy;
             copy.Assign(version);
             version.Reset();
             // Resetting the source after the assignment shows that copy holds its own numbers.
             return copy == Version::ComponentVersion(1, 2, 3, 4) && !version.IsValid();
         }},
        {"KRegCompatSaveNumber, LoadString prints %u, DeleteValue",
         [] {
             char text[32] = {};
             // 4000000000 lies above 2147483647, the largest signed 32-bit value, so printing it
             // as signed would give -294967296. The last load must fail, which proves that the
             // value was deleted.
             return KRegCompatSaveNumber("InstallerTest", "Number", 0, 4000000000u, false) &&
                    KRegCompatLoadString("InstallerTest", "Number", 0, text, sizeof(text)) &&
                    std::string(text) == "4000000000" && KRegCompatDeleteValue("InstallerTest", "Number", 0) &&
                    !KRegCompatLoadString("InstallerTest", "Number", 0, text, sizeof(text));
         }},
        {"KRegCompatSaveString under the Kettlemoor key",
         [] {
             char text[32] = {};
             // The third argument takes part in choosing where the value lives: saved with 2, it
             // must not be found with 0, and it has to be deleted with 2 as well.
             return KRegCompatSaveString("InstallerTest", "Text", 2, "value", false) &&
                    KRegCompatLoadString("InstallerTest", "Text", 2, text, sizeof(text)) &&
                    std::string(text) == "value" &&
                    !KRegCompatLoadString("InstallerTest", "Text", 0, text, sizeof(text)) &&
                    KRegCompatDeleteValue("InstallerTest", "Text", 2);
         }},
    });
}

}  // namespace
