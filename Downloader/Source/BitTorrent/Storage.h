#pragma once
// The byte space of a torrent (all payload files one after another, in the torrent's order)
// mapped onto the files on disk. Files not yet complete live under their path followed by
// ".part" and are renamed when the download completes; entries whose path holds
// ".hidden_file__" exist only in the byte space (reads give zeros, writes are dropped). The
// piece-state block rides at the end of the first payload file (the carrier) between runs.
//
// No lock: the engine session's thread, or callers holding its lock, use it.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "BitTorrent/TorrentInfo.h"
#include "System/File/File.h"

// Begin and end are torrent offsets in the range list, offsets inside the file in intervals.
struct StorageRange {
    int64_t begin = 0;
    int64_t end = 0;
    bool incomplete = false;  // the file was shorter than its length at initialisation
    std::string path;         // the final path
};

class DownloaderLogFile;

class Storage {
public:
    static constexpr const char* kPartSuffix = ".part";
    static constexpr const char* kHiddenMarker = ".hidden_file__";
    static constexpr const char* kMetaTag = "ATEM";
    // The piece-state block's first bytes (40, with the zero byte): a trailer whose length does
    // not lead to them is no block, and nothing is cut off the file.
    static constexpr char kMetaMagic[] = "Halvorix Downloader Meta File v1.0\x0D\x1A\x01\x02\x09";

    Storage() = default;
    // Appends the pending piece-state block to the carrier, then closes every file.
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // On when the streaming file layer is there, the alignment is set and the piece length is a
    // multiple of it. Returns the mode after the call.
    bool EnableStreamingMode(int64_t alignmentLength, int64_t pieceLength);
    // The file that carries the piece-state block in streaming mode.
    void SetStreamingFile(const std::string& path);

    // Files with absolute paths (ResolveStoragePaths). Creates folders and files, resumes partly
    // downloaded ones under their ".part" names and cuts a piece-state block off the carrier.
    // Failures are logged to "storageinitlog.log"; files made so far stay.
    [[nodiscard]] bool InitializeFiles(const std::vector<TorrentFileEntry>& files, bool preallocate, bool throttled);

    void SetThrottled(bool throttled) { m_throttled = throttled; }
    bool IsStreamingMode() const { return m_streamingMode; }
    bool HasExistingData() const { return m_hasExistingData; }
    int64_t GetTotalLength() const { return m_totalLength; }
    uint32_t GetLastError() const { return m_lastError; }

    std::vector<StorageRange> GetIntervals(int64_t offset, int64_t length) const;

    // Bytes read (hidden parts and parts beyond a file's end give zeros), -1 when a read fails.
    int32_t Read(int64_t offset, void* buffer, uint32_t length, uint32_t flags);
    // Exactly length bytes; an interval whose read fails stays zero.
    std::string ReadToText(int64_t offset, uint32_t length, uint32_t flags);
    // The same into text, whose storage is reused: a piece's worth is read often. False when a
    // read failed.
    bool ReadToText(int64_t offset, uint32_t length, uint32_t flags, std::string& text);
    [[nodiscard]] bool Write(int64_t offset, const void* data, uint32_t length);
    // Every file of the range has its bytes on disk.
    bool IsRangeOnDisk(int64_t offset, int64_t length) const;

    [[nodiscard]] bool FlushAll();
    void CloseAll();
    // Every file open read-only from now on. False when one cannot be opened again.
    [[nodiscard]] bool ReopenReadOnly();
    // The download is complete: every ".part" file takes its final name. False when a rename
    // fails (that file keeps its ".part" name and the download is not complete).
    [[nodiscard]] bool FinishFiles();

    // CRC-32 over the carrier's size and every other open file's last-write time, in path
    // order: a file changed behind the downloader's back changes it.
    uint32_t FilesChecksum() const;

    // The block to append to the carrier at destruction; empty clears it.
    void SetMetaData(std::string block) { m_metaData = std::move(block); }
    const std::string& GetMetaData() const { return m_metaData; }
    const std::string& GetCarrierPath() const { return m_carrierPath; }

    [[nodiscard]] bool OffsetOfHandle(File::Handle handle, int64_t offsetInFile, int64_t& torrentOffset) const;

private:
    struct OpenFile {
        File::Handle handle = nullptr;  // none for a hidden file
        bool part = false;
        bool readOnly = false;
        int64_t size = 0;
        int64_t length = 0;  // the torrent's length of the file
        bool hidden = false;
    };

    static bool IsHidden(const std::string& path);
    std::string PathInUse(const std::string& path, const OpenFile& file) const;
    bool PrepareResume(const std::string& path, const std::string& partPath);
    bool OpenStreamingFiles(const std::vector<TorrentFileEntry>& files);
    bool AddRanges(const std::vector<TorrentFileEntry>& files, bool prepare);
    bool OpenInitialFile(const TorrentFileEntry& entry, bool preallocate, OpenFile& file);
    bool MakeWritable(const std::string& path, OpenFile& file);
    void ExtractMetaData(const std::string& path);
    void WriteMetaDataToCarrier();
    void Wait(uint32_t milliseconds) const;
    // The position flags for a file's reads and writes: stored access for streamed files.
    uint32_t AccessFlags(const OpenFile& file, uint32_t flags) const;
    void LogFailure(const char* text, const std::string& path) const;

    int64_t m_totalLength = 0;
    bool m_throttled = false;
    std::vector<StorageRange> m_ranges;
    std::vector<int64_t> m_rangeStarts;
    std::map<std::string, OpenFile> m_files;
    std::string m_metaData;
    std::string m_carrierPath;
    uint32_t m_lastError = 0;
    bool m_streamingMode = false;
    bool m_streamingFileSet = false;
    bool m_hasExistingData = false;
    const DownloaderLogFile* m_initLog = nullptr;  // "storageinitlog.log" while initialising
};
