// The walkthrough's driver (scripts/demo.sh): small commands over the KFile API and the patch
// engine, each printing one readable line (a listing prints one line per member). It shows what
// the libraries do; it is no part of the installer.
//
//   walkthrough create ARCHIVE FOLDER        every file under FOLDER becomes a compressed member
//   walkthrough list ARCHIVE
//   walkthrough extract ARCHIVE FOLDER       reads every member back into FOLDER
//   walkthrough sign ARCHIVE KEYFOLDER       weak and strong signatures with the private keys there
//   walkthrough verify ARCHIVE               checks both with the built-in public keys
//   walkthrough damage ARCHIVE MEMBER        changes one stored byte of the member's second sector
//   walkthrough check ARCHIVE                reads every member; names the damaged sectors
//   walkthrough make-patch OLD NEW BSDIFF OUT   a "PTCH" patch from a file of the bsdiff tool
//   walkthrough apply-patch PATCH OLD OUT    checks the old file's digest, then applies
//   walkthrough medium PROGRAM               the data archive appended to an Installer program:
//                                            where it starts, its members, both signatures
//
// The sample install through the script engine is walkthrough-install (WalkthroughInstallMain.cpp).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "System/Hash/Hash.h"
#include "System/String/String.h"
#include "packages/tarnok/ArchiveSigner.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/KFileAuthenticate.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileEnum.h"
#include "packages/tarnok/KFileOpen.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/ListedMembers.h"
#include "packages/tarnok/ReservedMembers.h"
#include "packages/tarnok/TnkErrorHandler.h"
#include "packages/tarnok/TnkFormat.h"
#include "packages/util/Patch/Patch.h"
#include "packages/util/Patch/PatchBuilders.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Halvorix::Tarnok::kBlockCompressed;
using Halvorix::Tarnok::kBlockSingleUnit;
constexpr uint64_t kSectorSize = 4096;  // what KFileCreateArchive makes without settings
constexpr const char* kSignatureMember = "(signature)";
constexpr size_t kWeakSignatureSize = 72;  // version word, reserved word, 512-bit signature

bool Fail(const std::string& message) {
    std::fprintf(stderr, "walkthrough: %s\n", message.c_str());
    return false;
}

std::string ErrorText(uint32_t code) {
    switch (code) {
    case KFILE_ERROR_FILE_NOT_FOUND:
        return "file not found";
    case KFILE_ERROR_NOT_ARCHIVE:
        return "not an archive";
    case KFILE_ERROR_FILE_INVALID:
        return "damaged data";
    case KFILE_ERROR_HANDLE_EOF:
        return "end of file";
    default:
        return "error";
    }
}

std::string LastError() {
    const uint32_t code = KFileGetLastError();
    return ErrorText(code) + ", code " + std::to_string(code);
}

bool ReadFile(const std::string& path, Bytes* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Fail("cannot read " + path);
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return out.good() || Fail("cannot write " + path);
}

std::string Md5Hex(const Bytes& data) {
    Hash::MD5Context context;
    Hash::MD5Init(&context);
    Hash::MD5Update(&context, data.data(), data.size());
    uint8_t digest[Hash::kMD5DigestSize];
    Hash::MD5Final(&context, digest);
    char text[33];
    Halvorix::Patch::MD5::ToHexString(digest, text);
    return text;
}

// Opens an existing archive; the handle is closed when the holder goes.
class OpenArchive {
public:
    OpenArchive(const std::string& path, uint32_t flags) {
        if (!KFileOpenArchive(path.c_str(), 0, flags, &m_handle))
            Fail("cannot open " + path + " (" + LastError() + ")");
    }
    ~OpenArchive() {
        if (m_handle != 0 && !KFileCloseArchive(m_handle))
            Fail("closing the archive failed (" + LastError() + ")");
    }
    OpenArchive(const OpenArchive&) = delete;
    OpenArchive& operator=(const OpenArchive&) = delete;
    ArchiveHandle Handle() const { return m_handle; }

private:
    ArchiveHandle m_handle = 0;
};

bool MemberNames(ArchiveHandle archive, std::vector<std::string>* names) {
    Halvorix::Tarnok::Enumerator* enumerator = nullptr;
    if (!KFileOpenArchiveEnumerator(archive, nullptr, KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES, &enumerator))
        return Fail("cannot list the archive (" + LastError() + ")");
    char name[1024];
    for (uint32_t result; (result = KFileEnumeratorNext(enumerator, name, sizeof(name))) == KFILE_ENUM_FILE;)
        names->push_back(name);
    std::sort(names->begin(), names->end());
    return KFileCloseEnumerator(enumerator);
}

// Reads a whole member; options as for KFileOpenFileEx. The open unit is shown to inspect before
// it is closed.
bool ReadMember(ArchiveHandle archive, const std::string& name, uint32_t options, Bytes* data,
                const std::function<void(System_Tarnok::IOUnit*)>& inspect = nullptr) {
    KFileHandle* file = nullptr;
    if (KFileOpenFileEx(archive, name.c_str(), options, &file) == KFILE_LOCATE_NOT_FOUND)
        return false;
    data->assign(size_t(KFileGetFileSize(file)), 0);
    uint32_t got = 0;
    const bool read =
        data->empty() || (KFileReadFile(file, data->data(), uint32_t(data->size()), &got) && got == data->size());
    const uint32_t code = KFileGetLastError();
    if (inspect)
        inspect(file->Unit());
    if (!KFileCloseFile(file))
        return false;
    KFileSetLastError(code);
    return read;
}

std::string MemberName(const fs::path& relative) {
    std::string name = relative.generic_string();
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

bool AddMember(ArchiveHandle archive, const std::string& name, const Bytes& data, uint32_t flags) {
    KFileHandle* member = nullptr;
    if (!KFileCreateFile(archive, name.c_str(), data.size(), flags, &member))
        return Fail("cannot add " + name + " (" + LastError() + ")");
    const bool written = data.empty() || KFileWriteFile(member, data.data(), uint32_t(data.size()));
    return (KFileCloseFile(member) && written) || Fail("cannot write " + name + " (" + LastError() + ")");
}

// The files become compressed members; a blank, stored "(signature)" member comes last (a first
// change to an archive drops the one it has), to be signed in place.
bool Create(const std::string& archivePath, const std::string& folder) {
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return Fail(folder + " is not a folder");
    // A file is named by where it stands in the folder: a link is named as the link, not as
    // what it leads to.
    std::vector<std::pair<std::string, fs::path>> files;  // member name, file
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files.emplace_back(MemberName(entry.path().lexically_relative(folder)), entry.path());
    std::sort(files.begin(), files.end());
    // Names are one in an archive when they differ only in case; refused before anything is made.
    std::vector<const std::string*> byName;
    for (const auto& file : files)
        byName.push_back(&file.first);
    std::stable_sort(byName.begin(), byName.end(),
              [](const std::string* a, const std::string* b) { return String::LessNoCaseStd()(*a, *b); });
    for (size_t i = 1; i < byName.size(); ++i)
        if (String::EqualsNoCase(byName[i - 1]->c_str(), byName[i]->c_str()))
            return Fail(*byName[i - 1] + " and " + *byName[i] +
                        " differ only in case: an archive holds them as one name");
    ArchiveHandle archive = 0;
    if (!KFileCreateArchive(archivePath.c_str(), 0, 0, &archive, nullptr))
        return Fail("cannot create " + archivePath + " (" + LastError() + ")");
    uint64_t total = 0;
    bool ok = true;
    for (size_t i = 0; ok && i < files.size(); ++i) {
        Bytes data;
        ok = ReadFile(files[i].second.string(), &data) && AddMember(archive, files[i].first, data, kBlockCompressed);
        total += data.size();
    }
    ok = ok && AddMember(archive, kSignatureMember, Bytes(kWeakSignatureSize, 0), 0);
    if (!KFileCloseArchive(archive))
        return Fail("writing back " + archivePath + " failed (" + LastError() + ")");
    if (!ok)
        return false;
    std::printf(
        "%zu files of %llu bytes in all, now an archive of %llu bytes (4 KiB zlib sectors; and a blank"
        " \"(signature)\")\n",
        files.size(), static_cast<unsigned long long>(total),
        static_cast<unsigned long long>(fs::file_size(archivePath)));
    return true;
}

// A member's block record, found by its name alone: nothing is opened or read. False for a
// name with no entry and for a delete marker.
bool FindMember(ArchiveHandle archive, const std::string& name, Halvorix::Tarnok::BlockEntry* entry) {
    Halvorix::Tarnok::LocateResult located;
    const uint32_t found = Halvorix::Tarnok::LocateFileInternal(archive, name.c_str(), nullptr, 0, &located, false);
    if (located.archive == nullptr)
        return false;
    *entry = located.entry;
    (void)Halvorix::Tarnok::ReleaseArchivePtr(located.archive);  // the lookup's own; the handle keeps the archive
    return found == KFILE_LOCATE_ARCHIVE;
}

bool IsLibraryMember(const std::string& name) {
    for (const char* special : {Halvorix::Tarnok::kListfileName, Halvorix::Tarnok::kAttributesName,
                                Halvorix::Tarnok::kSignatureName, Halvorix::Tarnok::kPatchMetadataName})
        if (String::EqualsNoCase(name.c_str(), special))
            return true;
    return false;
}

// Hands out the members that the archive's "(listfile)" names, with their block records, to one
// caller at a time, reading the listfile as it goes: no set of all the names is made. As the
// archive's enumerator does, it leaves out names without an entry, delete markers and the
// library's own members; the listfile holds each name once, in the archive's name order.
class MemberWalk {
public:
    explicit MemberWalk(ArchiveHandle archive) : m_archive(archive), m_text(kPiece) {
        if (KFileOpenFileEx(archive, Halvorix::Tarnok::kListfileName, 0, &m_listfile) == KFILE_LOCATE_NOT_FOUND)
            m_listfile = nullptr;  // no names: nothing to walk
        else
            m_left = uint64_t(std::max<int64_t>(KFileGetFileSize(m_listfile), 0));
    }
    ~MemberWalk() {
        if (m_listfile != nullptr)
            (void)KFileCloseFile(m_listfile);  // only read from
    }
    MemberWalk(const MemberWalk&) = delete;
    MemberWalk& operator=(const MemberWalk&) = delete;

    // False at the end of the names, or when the listfile could not be read (Failed).
    bool Next(std::string* name, Halvorix::Tarnok::BlockEntry* entry) {
        std::lock_guard<std::mutex> hold(m_lock);
        while (NextLine(name))
            if (!IsLibraryMember(*name) && FindMember(m_archive, *name, entry))
                return true;
        return false;
    }
    // What went wrong reading the listfile, or nothing.
    const std::string& Failed() const { return m_failure; }

private:
    static constexpr size_t kPiece = 64 * 1024;
    static constexpr size_t kLongestName = 1023;

    // The next non-empty line (0x0D, 0x0A and 0 end lines); a line too long for a name is skipped.
    bool NextLine(std::string* line) {
        line->clear();
        bool tooLong = false;
        for (;;) {
            if (m_at == m_filled && !Refill())
                return !line->empty() && !tooLong;
            const char ch = m_text[m_at++];
            if (ch == 0x0D || ch == 0x0A || ch == 0) {
                if (!line->empty() && !tooLong)
                    return true;
                line->clear();
                tooLong = false;
            } else if (line->size() < kLongestName) {
                line->push_back(ch);
            } else {
                tooLong = true;
            }
        }
    }

    bool Refill() {
        if (m_left == 0 || !m_failure.empty())
            return false;
        const uint32_t want = uint32_t(std::min<uint64_t>(m_text.size(), m_left));
        uint32_t got = 0;
        if (!KFileReadFile(m_listfile, m_text.data(), want, &got) || got != want) {
            m_failure = std::string("cannot read ") + Halvorix::Tarnok::kListfileName + " (" + LastError() + ")";
            return false;
        }
        m_left -= got;
        m_at = 0;
        m_filled = got;
        return true;
    }

    std::mutex m_lock;
    ArchiveHandle m_archive;
    KFileHandle* m_listfile = nullptr;
    uint64_t m_left = 0;
    Bytes m_text;
    size_t m_at = 0, m_filled = 0;
    std::string m_failure;
};

// One line per member, in the listfile's order: the names are walked a piece at a time with the
// tables read through in windows, so that the listing holds the same whatever the archive holds.
bool List(const std::string& archivePath) {
    OpenArchive archive(archivePath, 0);
    if (archive.Handle() == 0)
        return false;
    const auto print = [](const char* name, const Halvorix::Tarnok::BlockEntry& entry) {
        const uint64_t sectors = entry.fileSize == 0 ? 0 : (entry.fileSize - 1) / kSectorSize + 1;
        const std::string form =
            (entry.flags & kBlockSingleUnit) ? std::string("one unit") : std::to_string(sectors) + " sectors";
        std::printf(
            "%-20s %6llu bytes, %6llu stored (%3llu%%) in %-11s CRC-32 %08X\n", name,
            static_cast<unsigned long long>(entry.fileSize), static_cast<unsigned long long>(entry.storedSize),
            static_cast<unsigned long long>(entry.fileSize == 0 ? 100 : entry.storedSize * 100 / entry.fileSize),
            (form + ",").c_str(), entry.crc32);
    };
    return Halvorix::Tarnok::WalkListedMembers(archive.Handle(), print) ||
           Fail(std::string("cannot read ") + Halvorix::Tarnok::kListfileName + " (" + LastError() + ")");
}

// Reads the member into the file piece by piece through the buffer, so that memory does not
// grow with the member's size; gives what went wrong, or nothing.
std::string ExtractMember(ArchiveHandle archive, const std::string& name, const fs::path& target, Bytes* buffer,
                          uint64_t* size) {
    // A name from another archive could point outside the folder.
    if (!Halvorix::Tarnok::IsContainedMemberPath(name.c_str()))
        return "refused the member name " + name;
    KFileHandle* file = nullptr;
    if (KFileOpenFileEx(archive, name.c_str(), 0, &file) == KFILE_LOCATE_NOT_FOUND)
        return "cannot read " + name + " (" + LastError() + ")";
    const int64_t length = KFileGetFileSize(file);
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    std::ofstream out(target, std::ios::binary);
    bool read = length >= 0;
    uint64_t done = 0;
    while (read && out.good() && done < uint64_t(length)) {
        const uint32_t want = uint32_t(std::min<uint64_t>(buffer->size(), uint64_t(length) - done));
        uint32_t got = 0;
        read = KFileReadFile(file, buffer->data(), want, &got) && got == want;
        if (read)
            out.write(reinterpret_cast<const char*>(buffer->data()), std::streamsize(got));
        done += got;
    }
    const std::string readFailure = read ? "" : "cannot read " + name + " (" + LastError() + ")";
    const bool closed = KFileCloseFile(file);
    out.close();
    *size = done;
    if (!out.good())
        return "cannot write " + target.string();
    if (!readFailure.empty())
        return readFailure;
    return closed ? "" : "closing " + name + " failed";
}

constexpr size_t kExtractPiece = 1u << 20;
constexpr unsigned kMostExtractThreads = 4;

// A few threads take the names in turn, each with its own buffer; the first failure stops them
// all and is the one reported.
bool Extract(const std::string& archivePath, const std::string& folder) {
    OpenArchive archive(archivePath, 0);
    if (archive.Handle() == 0)
        return false;
    MemberWalk walk(archive.Handle());
    std::atomic<bool> failed{false};
    std::atomic<uint64_t> members{0}, total{0};
    auto work = [&] {
        Bytes buffer(kExtractPiece);
        std::string name;
        for (Halvorix::Tarnok::BlockEntry entry; !failed && walk.Next(&name, &entry);) {
            std::string relative = name;
            std::replace(relative.begin(), relative.end(), '\\', '/');
            uint64_t size = 0;
            const std::string problem = ExtractMember(archive.Handle(), name, fs::path(folder) / relative, &buffer, &size);
            if (!problem.empty()) {
                if (!failed.exchange(true))
                    Fail(problem);
                return;
            }
            ++members;
            total += size;
        }
    };
    std::vector<std::thread> threads(std::clamp(std::thread::hardware_concurrency(), 1u, kMostExtractThreads) - 1);
    for (std::thread& thread : threads)
        thread = std::thread(work);
    work();
    for (std::thread& thread : threads)
        thread.join();
    if (failed)
        return false;
    if (!walk.Failed().empty())
        return Fail(walk.Failed());
    std::printf("%llu members, %llu bytes, read back into %s\n", static_cast<unsigned long long>(members.load()),
                static_cast<unsigned long long>(total.load()), folder.c_str());
    return true;
}

// The publisher's side, which is no part of the system: the tests' signer on the openssl tool.
// The weak signature goes into "(signature)" first; the strong one, appended behind the archive,
// then covers it too.
bool Sign(const std::string& archivePath, const std::string& keyFolder) {
    uint64_t position = 0;
    {
        OpenArchive archive(archivePath, 0);
        if (archive.Handle() == 0)
            return false;
        KFileHandle* file = nullptr;
        if (KFileOpenFileEx(archive.Handle(), kSignatureMember, 0, &file) == KFILE_LOCATE_NOT_FOUND)
            return Fail(archivePath + " has no \"(signature)\" member");
        position = file->Unit()->entry.position;
        if (!KFileCloseFile(file))
            return Fail("closing \"(signature)\" failed");
    }
    Bytes archive, block;
    if (!ReadFile(archivePath, &archive))
        return false;
    if (!TnkTest::SignWeakInPlace(&archive, size_t(position), kWeakSignatureSize))
        return Fail("openssl could not sign with " + keyFolder + "/weak-private.pem");
    const size_t signedSize = archive.size();
    if (!TnkTest::StrongSignatureBlock(archive, "", &block, keyFolder + "/strong-private.pem"))
        return Fail("openssl could not sign with " + keyFolder + "/strong-private.pem");
    archive.insert(archive.end(), block.begin(), block.end());
    if (!WriteFile(archivePath, archive))
        return false;
    std::printf(
        "weak: RSA of the archive's MD5 into \"(signature)\"; strong: \"NGIS\" and a %zu-byte RSA signature of "
        "the SHA-1 of its %zu bytes, appended\n",
        block.size() - 4, signedSize);
    return true;
}

std::string WeakVerdict(uint32_t result) {
    switch (result) {
    case KFILE_AUTH_AUTHENTICATED:
        return "verifies";
    case KFILE_AUTH_WEAK_NO_SIGNATURE:
        return "has no signature";
    case KFILE_AUTH_WEAK_MISMATCH:
        return "refused (changed since signing)";
    case KFILE_AUTH_WEAK_BAD_VERSION:
        return "has an unknown version";
    default:
        return "gives no verdict";
    }
}

std::string StrongVerdict(uint32_t result) {
    switch (result) {
    case KFILE_AUTH_AUTHENTICATED:
        return "verifies";
    case KFILE_AUTH_STRONG_MISMATCH:
        return "refused (changed since signing)";
    default:
        return "gives no verdict";
    }
}

// Both checks with the built-in public keys; true when both verify.
bool Verify(const std::string& archivePath) {
    OpenArchive archive(archivePath, 0);
    if (archive.Handle() == 0)
        return false;
    uint32_t weak = KFILE_AUTH_NO_VERDICT, strong = KFILE_AUTH_NO_VERDICT;
    const bool weakOk = KFileAuthenticateArchiveCrypto(archive.Handle(), &weak);
    const bool strongOk = KFileAuthenticateArchiveEx(archive.Handle(), &strong, nullptr, 0, nullptr, 0, nullptr);
    std::printf(
        "weak signature (built-in 512-bit key, through the CryptoAPI): %s; strong (built-in 2048-bit key): %s\n",
        WeakVerdict(weak).c_str(), StrongVerdict(strong).c_str());
    return weakOk && strongOk;
}

// The Installer program carries its data archive behind its own bytes: the last archive header
// in the file is the one to open.
bool Medium(const std::string& programPath) {
    OpenArchive archive(programPath, KFILE_OPEN_LAST_HEADER);
    std::vector<std::string> names;
    if (archive.Handle() == 0 || !MemberNames(archive.Handle(), &names))
        return false;
    const uint64_t program = fs::file_size(programPath);
    uint64_t start = 0;
    {
        std::ifstream in(programPath, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (uint64_t at = 0; at + 4 <= bytes.size(); at += 512) {
            if (std::memcmp(bytes.data() + at, "TNK\x1A", 4) == 0)
                start = at;
        }
    }
    size_t tables = 0;
    for (const std::string& name : names)
        tables += name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0;
    std::printf("%s: %llu bytes, the data archive from byte %llu: %zu members, %zu of them XML files\n",
                fs::path(programPath).filename().c_str(), static_cast<unsigned long long>(program),
                static_cast<unsigned long long>(start), names.size(), tables);
    uint32_t weak = KFILE_AUTH_NO_VERDICT, strong = KFILE_AUTH_NO_VERDICT;
    const bool weakOk = KFileAuthenticateArchiveCrypto(archive.Handle(), &weak);
    const bool strongOk = KFileAuthenticateArchiveEx(archive.Handle(), &strong, nullptr, 0, nullptr, 0, nullptr);
    std::printf("weak signature: %s; strong: %s\n", WeakVerdict(weak).c_str(), StrongVerdict(strong).c_str());
    return weakOk && strongOk;
}

bool Damage(const std::string& archivePath, const std::string& name) {
    uint64_t at = 0;
    {
        OpenArchive archive(archivePath, 0);
        if (archive.Handle() == 0)
            return false;
        KFileHandle* file = nullptr;
        if (KFileOpenFileEx(archive.Handle(), name.c_str(), 0, &file) == KFILE_LOCATE_NOT_FOUND)
            return Fail("cannot open " + name + " (" + LastError() + ")");
        const Halvorix::Tarnok::BlockEntry entry = file->Unit()->entry;
        if (!KFileCloseFile(file))
            return Fail("closing " + name + " failed");
        if (entry.flags & kBlockSingleUnit)
            return Fail(name + " has a single sector");
        // The sector offset table at the member's start: entry 1 is where sector 1 begins.
        std::ifstream in(archivePath, std::ios::binary);
        uint32_t table[3] = {};
        in.seekg(std::streamoff(entry.position));
        in.read(reinterpret_cast<char*>(table), sizeof(table));
        if (!in)
            return Fail("cannot read the sector table of " + name);
        at = entry.position + table[1] + (table[2] - table[1]) / 2;
    }
    std::fstream file(archivePath, std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(std::streamoff(at));
    const int old = file.get();
    file.seekp(std::streamoff(at));
    file.put(char(old ^ 0x20));
    if (!file)
        return Fail("cannot change " + archivePath);
    std::printf("byte %llu of the archive, inside sector 1 of %s, changed from 0x%02X to 0x%02X\n",
                static_cast<unsigned long long>(at), name.c_str(), unsigned(old), unsigned(old ^ 0x20));
    return true;
}

bool Check(const std::string& archivePath) {
    OpenArchive archive(archivePath, 0);
    std::vector<std::string> names;
    if (archive.Handle() == 0 || !MemberNames(archive.Handle(), &names))
        return false;
    size_t whole = 0;
    for (const std::string& name : names) {
        Bytes data;
        if (ReadMember(archive.Handle(), name, 0, &data)) {
            ++whole;
            continue;
        }
        const std::string failure = LastError();
        // Read again with the repair handler, which lets the read go on and notes each bad sector.
        std::vector<uint32_t> damaged;
        (void)ReadMember(archive.Handle(), name, KFILE_FILE_REPAIR, &data, [&damaged](System_Tarnok::IOUnit* unit) {
            (void)unit->errorHandler->GetDamagedSectors(&damaged);  // false (none noted) leaves the list empty
        });
        std::string sectors;
        for (uint32_t sector : damaged)
            sectors += (sectors.empty() ? "" : ", ") + std::to_string(sector);
        std::printf("%s refused (%s); the repair read names sector %s as failing its checksum\n", name.c_str(),
                    failure.c_str(), sectors.empty() ? "none" : sectors.c_str());
    }
    std::printf("%zu of %zu members read whole\n", whole, names.size());
    return whole == names.size();
}

bool MakePatch(const std::string& oldPath, const std::string& newPath, const std::string& toolPath,
               const std::string& outPath) {
    Bytes oldData, newData, toolPatch;
    if (!ReadFile(oldPath, &oldData) || !ReadFile(newPath, &newData) || !ReadFile(toolPath, &toolPatch))
        return false;
    const Bytes plain = PatchTest::ConvertToolPatch(toolPatch);
    if (plain.empty())
        return Fail(toolPath + " is not a file of the bsdiff tool");
    const Bytes patch =
        PatchTest::MakePtchPatch(oldData, uint32_t(newData.size()), newData, Halvorix::Patch::kTransformBSDP, plain);
    if (!WriteFile(outPath, patch))
        return false;
    std::printf(
        "a \"PTCH\" patch of %zu bytes (the bsdiff tool's file, bzip2-packed: %zu), for an old file of MD5 %s\n",
        patch.size(), toolPatch.size(), Md5Hex(oldData).c_str());
    return true;
}

bool ApplyPatch(const std::string& patchPath, const std::string& oldPath, const std::string& outPath) {
    Bytes patchBytes, oldData;
    if (!ReadFile(patchPath, &patchBytes) || !ReadFile(oldPath, &oldData))
        return false;
    std::string message;
    Halvorix::Patch::Patch* patch = Halvorix::Patch::CreatePatch(
        new Halvorix::Patch::StreamBuffer(patchBytes.data(), uint32_t(patchBytes.size())), &message);
    if (patch == nullptr)
        return Fail(patchPath + " is no patch: " + message);
    bool ok = patch->Verify(oldData.data(), uint32_t(oldData.size()), &message);
    if (!ok) {
        std::printf("refused before applying: the old file's digest does not match %s\n", message.c_str());
    } else {
        Bytes newData(patch->GetSizeAfter());
        ok = patch->Apply(oldData.data(), uint32_t(oldData.size()), newData.data(), uint32_t(newData.size())) &&
             WriteFile(outPath, newData);
        if (ok)
            std::printf("the old file's MD5 %s matches the patch's; applied (a %s patch), %zu bytes written\n",
                        Md5Hex(oldData).c_str(), patch->GetTypeName(), newData.size());
        else
            Fail("applying " + patchPath + " failed");
    }
    delete patch;
    return ok;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: walkthrough create ARCHIVE FOLDER | list ARCHIVE | extract ARCHIVE FOLDER |\n"
                 "       sign ARCHIVE KEYFOLDER | verify ARCHIVE | damage ARCHIVE MEMBER | check ARCHIVE |\n"
                 "       make-patch OLD NEW BSDIFF OUT |\n"
                 "       apply-patch PATCH OLD OUT | medium PROGRAM\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return Usage();
    const std::string& command = args[0];
    const size_t operands = args.size() - 1;
    bool ok;
    if (command == "create" && operands == 2)
        ok = Create(args[1], args[2]);
    else if (command == "list" && operands == 1)
        ok = List(args[1]);
    else if (command == "extract" && operands == 2)
        ok = Extract(args[1], args[2]);
    else if (command == "sign" && operands == 2)
        ok = Sign(args[1], args[2]);
    else if (command == "verify" && operands == 1)
        ok = Verify(args[1]);
    else if (command == "damage" && operands == 2)
        ok = Damage(args[1], args[2]);
    else if (command == "check" && operands == 1)
        ok = Check(args[1]);
    else if (command == "make-patch" && operands == 4)
        ok = MakePatch(args[1], args[2], args[3], args[4]);
    else if (command == "apply-patch" && operands == 3)
        ok = ApplyPatch(args[1], args[2], args[3]);
    else if (command == "medium" && operands == 1)
        ok = Medium(args[1]);
    else
        return Usage();
    return ok ? 0 : 1;
}
