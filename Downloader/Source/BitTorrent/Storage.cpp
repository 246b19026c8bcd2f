/*
 * Presents the files of a download as one continuous run of bytes. InitializeFiles lays the files
 * end to end as ranges and opens them; Read, ReadToText and Write then have GetIntervals split a
 * request into pieces per file. Outside streaming mode, an unfinished file lives under its part
 * name until FinishFiles renames it, and the flag in its OpenFile decides which name is used. A
 * saved state block can ride at the end of the carrier file: it is cut off at opening, before the
 * file is measured, and the destructor appends the current one. Streaming mode and the streaming
 * file must be set before InitializeFiles, which acts on both.
 */
#include "BitTorrent/Storage.h"

#include <algorithm>
#include <cstring>

#include "BitTorrent/StreamedHandle.h"
#include "Glue/DownloaderLog.h"
#include "System/Error/Error.h"
#include "System/Hash/Hash.h"
#include "System/Thread/Thread.h"

namespace {

constexpr uint32_t kOpenReadWriteShared =
    File::kOpenRead | File::kOpenWrite | File::kOpenShareRead | File::kOpenShareWrite;
constexpr uint32_t kOpenNew = kOpenReadWriteShared | File::kOpenCreateNew;
constexpr uint32_t kOpenReadOnly = File::kOpenRead | File::kOpenShareRead | File::kOpenExisting;
constexpr uint32_t kOpenWritable = File::kOpenRead | File::kOpenWrite | File::kOpenShareRead | File::kOpenExisting;
// Both pauses are per file and are taken only in throttled mode, see Wait.
constexpr uint32_t kPrepareWaitMs = 20;
constexpr uint32_t kFlushWaitMs = 50;
constexpr size_t kMaxFolderLength = 512;
// Four bytes of tag and four bytes of negated length.
constexpr int64_t kTrailerSize = 8;

// A missing path and a folder both give 0, so a missing file cannot be told from an empty one
// here; callers that care ask Exists as well.
int64_t SizeOf(const std::string& path) {
    File::Info info{};
    if (!File::GetFileInfo(path.c_str(), info) || info.kind != File::kKindFile) {
        return 0;
    }
    return static_cast<int64_t>(info.size);
}

bool Exists(const std::string& path) {
    return File::GetKind(path.c_str()) != File::kKindNone;
}

// "a/b/c.bin" gives "a/b", and a name without a separator gives an empty string, which AddRanges
// takes as "no folder to create". Both kinds of slash count.
std::string FolderOf(const std::string& path) {
    size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? std::string() : path.substr(0, std::min(separator, kMaxFolderLength));
}

bool WriteAll(File::Handle handle, const void* data, int64_t offset, uint32_t length, uint32_t flags) {
    // The count goes in as the wanted length and comes back as the length written, so a short
    // write is reported as a failure too.
    uint32_t count = length;
    return File::WriteToOffset(handle, data, offset, count, flags) && count == length;
}

}  // namespace

// The block must be written before CloseAll, because it normally goes through the carrier's handle
// in m_files.
Storage::~Storage() {
    WriteMetaDataToCarrier();
    m_metaData.clear();
    CloseAll();
}

bool Storage::IsHidden(const std::string& path) {
    return path.find(kHiddenMarker) != std::string::npos;
}

// The part flag alone decides the name, so it must change together with the rename on disk, as in
// FinishFiles.
std::string Storage::PathInUse(const std::string& path, const OpenFile& file) const {
    return file.part ? path + kPartSuffix : path;
}

void Storage::Wait(uint32_t milliseconds) const {
    if (m_throttled) {
        (void)Thread::Sleep(milliseconds);  // only paces the disk; an early wake-up does no harm
    }
}

uint32_t Storage::AccessFlags(const OpenFile& file, uint32_t flags) const {
    // Without the flag the streaming layer writes the bytes into its own storage file raw.
    return m_streamingMode && Downloader::HasNonZeroTarget(file.handle) ? flags | Downloader::kStoredAccessFlag : flags;
}

void Storage::LogFailure(const char* text, const std::string& path) const {
    // The log is set only while InitializeFiles runs; at other times failures are not logged.
    if (m_initLog) {
        m_initLog->Log((text + path).c_str());
    }
}

// A piece must be a whole number of alignment units: with an alignment of 65536, a piece length of
// 262144 passes and 100000 does not. The test for a positive alignment comes first, which keeps
// the remainder from dividing by zero.
bool Storage::EnableStreamingMode(int64_t alignmentLength, int64_t pieceLength) {
    m_streamingMode = File::FindStreamingLayer() != nullptr && alignmentLength > 0 && pieceLength >= alignmentLength &&
                      pieceLength % alignmentLength == 0;
    return m_streamingMode;
}

void Storage::SetStreamingFile(const std::string& path) {
    m_carrierPath = path;
    m_streamingFileSet = true;
}

// Called for a file whose final name does not hold the full length. On success nothing is left
// under the final name: it was absent, was deleted in favour of an existing part file, or became
// the part file itself. InitializeFiles relies on this when it derives the part flag from the
// absence of the final file.
bool Storage::PrepareResume(const std::string& path, const std::string& partPath) {
    // Folders are ruled out first because Exists is also true for them, and the delete or move
    // below is meant for files.
    const bool pathIsFolder = File::IsDirectory(path.c_str());
    if (pathIsFolder || File::IsDirectory(partPath.c_str())) {
        LogFailure("There is a directory where a file was expected: ", pathIsFolder ? path : partPath);
        return false;
    }
    if (!Exists(path)) {
        return true;
    }
    if (Exists(partPath)) {
        // The part file holds the download; a short final file is a stale copy.
        if (!File::Delete(path.c_str())) {
            LogFailure("Error, could not delete: ", path);
            return false;
        }
        return true;
    }
    if (!File::Move(path.c_str(), partPath.c_str())) {
        LogFailure("Error, could not rename: ", path);
        return false;
    }
    return true;
}

// Builds the ranges in the order of the list, which fixes the torrent offset of every file. With
// prepare set it also settles which of the final and part files stays, and creates folders and
// empty files; without it the disk is only queried. A failure returns early, before m_rangeStarts
// and m_totalLength are updated.
bool Storage::AddRanges(const std::vector<TorrentFileEntry>& files, bool prepare) {
    int64_t offset = 0;
    m_ranges.clear();
    for (const TorrentFileEntry& entry : files) {
        const bool hidden = IsHidden(entry.path);
        const std::string partPath = entry.path + kPartSuffix;
        // Hidden files count as complete without a look at the disk. The size is taken before
        // PrepareResume may move the file, and it later decides the range's incomplete flag.
        int64_t present = hidden ? entry.length : SizeOf(entry.path);
        if (prepare) {
            Wait(kPrepareWaitMs);
            if (present == entry.length) {
                // The final file has its full length, so a leftover part file is obsolete.
                if (Exists(partPath) && !File::Delete(partPath.c_str())) {
                    LogFailure("Error, could not delete: ", partPath);
                    return false;
                }
            } else if (!PrepareResume(entry.path, partPath)) {
                return false;
            }
            std::string folder = FolderOf(entry.path);
            if (!folder.empty() && !File::IsDirectory(folder.c_str()) &&
                !File::CreateDirectoryPath(folder.c_str(), true)) {
                LogFailure("Failed, could not create directory:", folder);
                return false;
            }
        }
        // Empty files get no range. The range starts therefore rise strictly, which the binary
        // search in GetIntervals builds on.
        if (entry.length > 0) {
            m_ranges.push_back(StorageRange{offset, offset + entry.length, present != entry.length, entry.path});
            offset += entry.length;
        } else if (prepare && !Exists(entry.path)) {
            File::Handle handle = nullptr;
            if (!File::Open(entry.path.c_str(), kOpenNew, handle)) {
                LogFailure("Failed, could not create file:", entry.path);
                return false;
            }
            (void)File::Close(handle);  // an empty file: nothing was written that a close could lose
        }
    }
    // A copy of the begin offsets alone, for the binary search. It must be rebuilt whenever
    // m_ranges changes.
    m_rangeStarts.clear();
    for (const StorageRange& range : m_ranges) {
        m_rangeStarts.push_back(range.begin);
    }
    m_totalLength = offset;
    return true;
}

// Opens one visible file under its name in use and records its size. A new file is created; one of
// exactly the wanted length is opened read-only; a shorter one is kept and continued; a longer one
// is emptied. With preallocation the size is set to the full length at once.
bool Storage::OpenInitialFile(const TorrentFileEntry& entry, bool preallocate, OpenFile& file) {
    const std::string path = PathInUse(entry.path, file);
    if (!Exists(path)) {
        if (!File::Open(path.c_str(), kOpenNew, file.handle)) {
            LogFailure("Failed, could not open new file:", path);
            return false;
        }
        if (preallocate && !File::SetSize(file.handle, entry.length, 0)) {
            LogFailure("Failed, could not make the preallocated file:", path);
            return false;
        }
        // IsRangeOnDisk compares against this size, so a preallocated file counts as fully there
        // from the start.
        file.size = preallocate ? entry.length : 0;
        return true;
    }
    Wait(kPrepareWaitMs);
    const int64_t size = SizeOf(path);
    file.size = size;
    // Set even if the file turns out oversized and is wiped below.
    m_hasExistingData = true;
    if (size == entry.length) {
        if (!File::Open(path.c_str(), kOpenReadOnly, file.handle)) {
            LogFailure("Failed, could not open completed file:", path);
            return false;
        }
        // The full length does not prove that the content is finished, since a preallocated part
        // file has it too. Write switches such a file to writable when data for it arrives.
        file.readOnly = true;
        return true;
    }
    (void)File::SetFileAttributesNormal(path.c_str());  // the open below reports what matters
    if (!File::Open(path.c_str(), kOpenWritable, file.handle)) {
        LogFailure("Failed, could not open existing file:", path);
        return false;
    }
    if (size > entry.length) {
        (void)File::Close(file.handle);  // opened only to be truncated
        file.handle = nullptr;
        if (!File::Open(path.c_str(), kOpenReadWriteShared | File::kOpenTruncate, file.handle)) {
            LogFailure("Failed, could not wipe existing oversized file:", path);
            return false;
        }
        file.size = 0;
    }
    if (preallocate) {
        if (!File::SetSize(file.handle, entry.length, 0)) {
            LogFailure("Failed, could not make the preallocated file:", path);
            return false;
        }
        file.size = entry.length;
    }
    return true;
}

// Prepares the disk for the whole list first and opens the files afterwards, one by one, until the
// first failure. Files opened before a failure stay open until CloseAll.
bool Storage::InitializeFiles(const std::vector<TorrentFileEntry>& files, bool preallocate, bool throttled) {
    m_throttled = throttled;
    DownloaderLogFile log;
    log.Open(nullptr, "storageinitlog.log");
    // Points at a local object, so it has to be reset before the function returns; for that reason
    // the loop ends through ok and not through a return.
    m_initLog = &log;
    bool ok = m_streamingMode ? OpenStreamingFiles(files) : AddRanges(files, true);
    for (size_t i = 0; ok && !m_streamingMode && i < files.size(); ++i) {
        const TorrentFileEntry& entry = files[i];
        OpenFile& file = m_files[entry.path];
        file.part = false;
        file.length = entry.length;
        file.hidden = IsHidden(entry.path);
        // After AddRanges a final file is there only if it has its full length, so its absence
        // means that the data is in the part file or still to come.
        if (!file.hidden && !Exists(entry.path)) {
            file.part = true;
        }
        // Unless a carrier was set before, the first file of the list becomes it. The block is cut
        // off before OpenInitialFile measures the file; otherwise its bytes would count as
        // downloaded data and could make the file look complete or oversized.
        if (i == 0 && m_carrierPath.empty()) {
            m_carrierPath = entry.path;
            if (file.part) {
                ExtractMetaData(PathInUse(entry.path, file));
            }
        }
        if (file.hidden) {
            file.size = entry.length;
            continue;
        }
        ok = OpenInitialFile(entry, preallocate, file);
    }
    m_initLog = nullptr;
    return ok;
}

// Streaming works only on files that already have their final name and length. This is checked for
// the whole list before any of them is opened, and AddRanges runs without preparation, so nothing
// is renamed or created.
bool Storage::OpenStreamingFiles(const std::vector<TorrentFileEntry>& files) {
    for (const TorrentFileEntry& entry : files) {
        if (!IsHidden(entry.path) && (!File::IsPlainFile(entry.path.c_str()) || SizeOf(entry.path) != entry.length)) {
            LogFailure("Failed, could not open streaming file:", entry.path);
            return false;
        }
    }
    if (!AddRanges(files, false)) {
        return false;
    }
    for (StorageRange& range : m_ranges) {
        range.incomplete = false;
    }
    for (const TorrentFileEntry& entry : files) {
        OpenFile& file = m_files[entry.path];
        file.length = file.size = entry.length;
        file.hidden = IsHidden(entry.path);
        if (!file.hidden && !File::Open(entry.path.c_str(), kOpenWritable, file.handle)) {
            LogFailure("Failed, could not open streaming file:", entry.path);
            return false;
        }
    }
    if (m_streamingFileSet && !m_carrierPath.empty()) {
        ExtractMetaData(m_carrierPath);
    }
    return true;
}

// Splits a range of the torrent into parts with offsets relative to their files. With files at [0,
// 100) and [100, 250), offset 90 and length 30 give 90 to 100 in the first and 0 to 20 in the
// second. Whatever lies beyond the last file is left out, so the parts can add up to less than the
// length asked for.
std::vector<StorageRange> Storage::GetIntervals(int64_t offset, int64_t length) const {
    std::vector<StorageRange> intervals;
    auto after = std::upper_bound(m_rangeStarts.begin(), m_rangeStarts.end(), offset);
    // upper_bound finds the first range that starts after the offset; the one before it is the
    // range that can contain it.
    size_t first = after == m_rangeStarts.begin() ? 0 : static_cast<size_t>(after - m_rangeStarts.begin()) - 1;
    for (size_t i = first; i < m_ranges.size() && m_ranges[i].begin < offset + length; ++i) {
        const StorageRange& range = m_ranges[i];
        int64_t begin = std::max(offset, range.begin);
        int64_t end = std::min(offset + length, range.end);
        if (begin < end) {
            intervals.push_back(StorageRange{begin - range.begin, end - range.begin, range.incomplete, range.path});
        }
    }
    return intervals;
}

// Returns the number of bytes filled in, zeros included, or -1 as soon as one file cannot be read.
// Files without a handle, such as hidden ones, read as zeros, and the count is smaller than the
// length only when the request runs past the end of the torrent.
int32_t Storage::Read(int64_t offset, void* buffer, uint32_t length, uint32_t flags) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    int64_t total = 0;
    for (const StorageRange& interval : GetIntervals(offset, length)) {
        const uint32_t count = static_cast<uint32_t>(interval.end - interval.begin);
        const OpenFile& file = m_files[interval.path];
        if (file.handle) {
            uint32_t got = count;
            if (!File::ReadFromOffset(file.handle, out + total, interval.begin, got, AccessFlags(file, flags))) {
                return -1;
            }
            std::memset(out + total + got, 0, count - got);  // past the end of a short file
        } else {
            std::memset(out + total, 0, count);
        }
        total += count;
    }
    return static_cast<int32_t>(total);
}

std::string Storage::ReadToText(int64_t offset, uint32_t length, uint32_t flags) {
    std::string text;
    (void)ReadToText(offset, length, flags, text);  // failed parts stay zero
    return text;
}

// Unlike Read, it goes on after a failed file: that part becomes zeros and the result is false. A
// file without a handle also gives zeros but does not count as a failure.
bool Storage::ReadToText(int64_t offset, uint32_t length, uint32_t flags, std::string& text) {
    text.resize(length);
    bool allRead = true;
    int64_t position = 0;
    for (const StorageRange& interval : GetIntervals(offset, length)) {
        const uint32_t count = static_cast<uint32_t>(interval.end - interval.begin);
        const OpenFile& file = m_files[interval.path];
        uint32_t got = 0;
        if (file.handle) {
            got = count;
            if (!File::ReadFromOffset(file.handle, &text[position], interval.begin, got, AccessFlags(file, flags))) {
                got = 0;
                allRead = false;
            }
        }
        // Covers a failed read, a missing handle and a short file alike, since got is the number
        // of bytes that really arrived.
        std::fill(text.begin() + position + got, text.begin() + position + count, '\0');
        position += count;
    }
    return allRead;
}

// Reopens the file under its name in use with write access. If that fails, the handle stays null,
// so later reads give zeros and the next write tries again.
bool Storage::MakeWritable(const std::string& path, OpenFile& file) {
    const std::string inUse = PathInUse(path, file);
    (void)File::Close(file.handle);  // opened read-only: nothing to lose
    file.handle = nullptr;
    (void)File::SetFileAttributesNormal(inUse.c_str());  // the open below reports what matters
    if (!File::Open(inUse.c_str(), kOpenWritable, file.handle)) {
        m_lastError = Error::GetLastError();
        file.handle = nullptr;
        return false;
    }
    file.readOnly = false;
    return true;
}

bool Storage::Write(int64_t offset, const void* data, uint32_t length) {
    const uint8_t* in = static_cast<const uint8_t*>(data);
    int64_t position = 0;
    for (const StorageRange& interval : GetIntervals(offset, length)) {
        const uint32_t count = static_cast<uint32_t>(interval.end - interval.begin);
        OpenFile& file = m_files[interval.path];
        // Data for hidden files is dropped and counts as written; only the position in the buffer
        // moves on.
        if (file.hidden) {
            position += count;
            continue;
        }
        // Files are switched to writable on the first write that touches them. A failure here or
        // below ends the call, with the parts for earlier files already written.
        if ((file.readOnly || !file.handle) && !MakeWritable(interval.path, file)) {
            return false;
        }
        if (!WriteAll(file.handle, in + position, interval.begin, count, AccessFlags(file, 0))) {
            return false;
        }
        // A high-water mark: pieces arrive out of order, so a write near the end raises it over
        // areas that have not been written yet.
        file.size = std::max(file.size, interval.end);
        position += count;
    }
    return true;
}

// Compares with each file's recorded size only. True means that the range lies within the sizes,
// not that its bytes were downloaded or checked. A range without any interval also gives true.
bool Storage::IsRangeOnDisk(int64_t offset, int64_t length) const {
    for (const StorageRange& interval : GetIntervals(offset, length)) {
        auto found = m_files.find(interval.path);
        if (found == m_files.end() || found->second.size < interval.end) {
            return false;
        }
    }
    return true;
}

bool Storage::FlushAll() {
    if (m_streamingMode) {
        return true;
    }
    bool ok = true;
    for (auto& entry : m_files) {
        if (entry.second.handle && !entry.second.readOnly) {
            Wait(kFlushWaitMs);
            // The flush stands left of the && so that it still runs for the other files after one
            // has failed. FinishFiles and ReopenReadOnly order their calls the same way.
            ok = File::Flush(entry.second.handle) && ok;
        }
    }
    return ok;
}

void Storage::CloseAll() {
    for (auto& entry : m_files) {
        if (entry.second.handle) {
            (void)File::Close(entry.second.handle);  // flushed by FlushAll where it matters
            entry.second.handle = nullptr;
        }
    }
}

// Brings every file to the read-only state, skipping those already there. Hidden files are only
// marked, never opened. A file that cannot be reopened keeps a null handle, and the loop goes on
// with the rest.
bool Storage::ReopenReadOnly() {
    bool ok = true;
    for (auto& entry : m_files) {
        OpenFile& file = entry.second;
        if (file.readOnly && (file.handle || file.hidden)) {
            continue;
        }
        Wait(kPrepareWaitMs);
        if (file.handle) {
            ok = File::Close(file.handle) && ok;
            file.handle = nullptr;
        }
        file.readOnly = true;
        if (!file.hidden && !File::Open(PathInUse(entry.first, file).c_str(), kOpenReadOnly, file.handle)) {
            file.handle = nullptr;
            ok = false;
        }
    }
    return ok;
}

// Flushes and closes each file, then moves the part file to its final name. A file whose move
// fails keeps its part flag, so the reopening at the end still finds it under the part name. One
// failure does not stop the others, but the ranges lose their incomplete mark only if everything
// succeeded.
bool Storage::FinishFiles() {
    if (m_streamingMode) {
        return true;
    }
    bool ok = true;
    for (auto& entry : m_files) {
        OpenFile& file = entry.second;
        if (file.handle) {
            ok = (file.readOnly || File::Flush(file.handle)) && ok;
            ok = File::Close(file.handle) && ok;
            file.handle = nullptr;
        }
        const std::string partPath = entry.first + kPartSuffix;
        if (file.part && Exists(partPath)) {
            if (File::Move(partPath.c_str(), entry.first.c_str())) {
                file.part = false;
            } else {
                m_lastError = Error::GetLastError();
                ok = false;
            }
        }
    }
    if (ok) {
        for (StorageRange& range : m_ranges) {
            range.incomplete = false;
        }
    }
    // Reopening comes first in the expression so that the files are readable again even after a
    // failure.
    return ReopenReadOnly() && ok;
}

// A fingerprint by which a saved state recognises the files it was made for. Each file adds eight
// bytes and the running CRC seeds the next, so the order of the files matters too. The bytes are
// taken lowest first, which makes the result independent of the machine's byte order.
uint32_t Storage::FilesChecksum() const {
    uint32_t crc = 0;
    for (const auto& entry : m_files) {
        if (!entry.second.handle) {
            continue;
        }
        File::Info info{};
        if (!File::GetFileInfoByHandle(entry.second.handle, info)) {
            continue;  // a file that cannot be queried changes the sum by its absence
        }
        // Appending and cutting the block changes the carrier's modification time, so its size is
        // used instead. That size matches between runs because the sum is taken before the block
        // is appended and, at the next start, after it was cut off.
        const bool carrier = !m_streamingFileSet && entry.first == m_carrierPath;
        uint8_t bytes[8];
        const uint64_t value = carrier ? info.size : static_cast<uint64_t>(info.modified);
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        }
        crc = Hash::CRC32(bytes, sizeof bytes, crc);
    }
    return crc;
}

// The way back from a file to the torrent: offset 20 in a file whose range begins at 100 gives
// 120. Empty files have no range, so their handles are not found.
bool Storage::OffsetOfHandle(File::Handle handle, int64_t offsetInFile, int64_t& torrentOffset) const {
    for (const StorageRange& range : m_ranges) {
        auto found = m_files.find(range.path);
        if (found != m_files.end() && found->second.handle == handle) {
            torrentOffset = range.begin + offsetInFile;
            return true;
        }
    }
    return false;
}

// Moves a block from the end of the file into m_metaData, trailer included. It works through a
// handle of its own, closed before returning. If no valid block is found, the file keeps its
// length and m_metaData is not touched.
void Storage::ExtractMetaData(const std::string& path) {
    (void)File::SetFileAttributesNormal(path.c_str());  // the open below reports what matters
    File::Handle handle = nullptr;
    if (!File::Open(path.c_str(), kOpenWritable, handle)) {
        return;
    }
    const int64_t size = SizeOf(path);
    uint8_t trailer[kTrailerSize];
    uint32_t count = sizeof trailer;
    bool ok = size >= kTrailerSize && File::ReadFromOffset(handle, trailer, size - kTrailerSize, count, 0) &&
              count == sizeof trailer && std::memcmp(trailer, kMetaTag, 4) == 0;
    int32_t negated = 0;
    if (ok) {
        uint32_t raw =
            uint32_t(trailer[4]) | uint32_t(trailer[5]) << 8 | uint32_t(trailer[6]) << 16 | uint32_t(trailer[7]) << 24;
        negated = static_cast<int32_t>(raw);
        // The stored length is negative and leaves out the trailer. For -300 the whole block has
        // 308 bytes, so in a file of 1308 bytes it starts at 1000. Widening to 64 bits keeps the
        // negation from overflowing, and the bound keeps the start from falling before the file.
        ok = negated < 0 && kTrailerSize - int64_t(negated) <= size;
    }
    std::string block;
    if (ok) {
        const int64_t blockLength = kTrailerSize - int64_t(negated);
        block.resize(static_cast<size_t>(blockLength));
        count = static_cast<uint32_t>(blockLength);
        // The order matters: the file is shortened only after the block was read completely and
        // its magic text matched. Ordinary data that merely ends like a trailer is thus left
        // alone.
        ok = File::ReadFromOffset(handle, &block[0], size - blockLength, count, 0) && count == blockLength &&
             block.size() >= sizeof kMetaMagic + kTrailerSize &&
             std::memcmp(block.data(), kMetaMagic, sizeof kMetaMagic) == 0 &&
             File::SetSize(handle, size - blockLength, 0) && File::Flush(handle);
    }
    (void)File::Close(handle);  // flushed above when anything was cut
    if (ok) {
        m_metaData = std::move(block);
    }
}

// Appends the block behind the carrier's current end, where ExtractMetaData looks for it at the
// next start. An empty block writes nothing, which is how a state that was withdrawn stays off the
// disk.
void Storage::WriteMetaDataToCarrier() {
    if (m_carrierPath.empty() || m_metaData.empty()) {
        return;
    }
    const uint32_t length = static_cast<uint32_t>(m_metaData.size());
    // A streaming file set by the caller need not be among the files in m_files, so it is opened
    // here separately.
    if (m_streamingFileSet) {
        File::Handle handle = nullptr;
        if (File::Open(m_carrierPath.c_str(), kOpenWritable, handle)) {
            const int64_t size = SizeOf(m_carrierPath);
            (void)(WriteAll(handle, m_metaData.data(), size, length, 0) &&
                   File::Flush(handle));  // errors are not reported
            (void)File::Close(handle);
        }
        return;
    }
    auto found = m_files.find(m_carrierPath);
    if (found == m_files.end() || found->second.hidden) {
        return;
    }
    OpenFile& file = found->second;
    // The carrier may have been open for reading only, for example after ReopenReadOnly.
    if ((file.readOnly || !file.handle) && !MakeWritable(m_carrierPath, file)) {
        return;
    }
    File::Info info{};
    // The actual size is asked from the handle, so the block goes exactly behind the last byte on
    // disk.
    if (File::GetFileInfoByHandle(file.handle, info)) {
        (void)(WriteAll(file.handle, m_metaData.data(), static_cast<int64_t>(info.size), length, 0) &&
               File::Flush(file.handle));  // a lost block only costs a full check next time
    }
}
