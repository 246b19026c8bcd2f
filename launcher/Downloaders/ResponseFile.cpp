/*
 * Extracts a torrent from a response file and computes MD5 digests of files. ReadResponseFile
 * loads the file through ReadChunks, lets TorrentBytes cut out the metainfo, decodes it and takes
 * the optional digest from it. FileMd5 feeds the same ReadChunks into the hash piece by piece, so
 * a large payload is not held in memory whole. Both produce lower-case digits, so the two digests
 * can be compared as plain strings.
 */
#include "Downloaders/ResponseFile.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "BitTorrent/Bencode.h"
#include "System/File/File.h"
#include "System/Hash/Hash.h"

namespace {

constexpr char kTrailerMarker[] = "PSER";
constexpr size_t kTrailerSize = 8;

// Hands the file's bytes to the sink in pieces; false when it cannot be read to its end.
template <class Sink>
bool ReadChunks(const std::string& path, Sink sink) {
    File::Handle handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenReadExisting, handle)) {
        return false;
    }
    char buffer[65536];
    bool read = true;
    for (;;) {
        // Read takes the buffer's size in count and leaves the number of bytes read there, so it
        // is set anew in each round.
        uint32_t count = sizeof(buffer);
        if (!File::Read(handle, buffer, count)) {
            read = false;
            break;
        }
        if (count == 0) {
            break;
        }
        sink(buffer, count);
    }
    (void)File::Close(handle);  // read only: nothing to lose
    return read;
}

// The torrent's bytes: the trailer's range when the file ends with one, else the whole file.
std::string TorrentBytes(const std::string& data) {
    if (data.size() < kTrailerSize || data.compare(data.size() - kTrailerSize, 4, kTrailerMarker) != 0) {
        return data;
    }
    const auto* distance = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
    const int32_t back = int32_t(uint32_t(distance[0]) | uint32_t(distance[1]) << 8 | uint32_t(distance[2]) << 16 |
                                 uint32_t(distance[3]) << 24);
    const size_t marker = data.size() - kTrailerSize;
    // A distance that points forward or before the file's start leaves the caller nothing to
    // decode. Widening to 64 bits keeps the negation of the lowest 32-bit value from overflowing.
    if (back >= 0 || size_t(-int64_t(back)) > marker) {
        return std::string();
    }
    // With a 1000-byte file and a distance of -900, marker is 992 and the torrent is the 900 bytes
    // from offset 92 up to the marker.
    const size_t length = size_t(-int64_t(back));
    return data.substr(marker - length, length);
}

bool IsHexDigest(const std::string& text) {
    return text.size() == 2 * Hash::kMD5DigestSize &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

bool ReadResponseFile(const std::string& path, ResponseFile& response, std::string& error) {
    std::string data;
    if (!ReadChunks(path, [&data](const char* bytes, uint32_t count) { data.append(bytes, count); })) {
        error = "the response file " + path + " cannot be read";
        return false;
    }
    response.torrent = TorrentBytes(data);
    size_t position = 0;
    const BencodeValue value = Bencode::Decode(response.torrent.data(), position, response.torrent.size());
    if (value.GetType() != BencodeType::Dictionary || !value.Find("info")) {
        error = "the response file " + path + " holds no torrent";
        return false;
    }
    // Cleared so that a reused response does not keep an earlier digest when the key is absent.
    response.md5.clear();
    if (const BencodeValue* md5 = value.Find("md5")) {
        if (md5->GetType() != BencodeType::String || !IsHexDigest(md5->Text())) {
            error = "the response file's md5 is not 32 hexadecimal digits";
            return false;
        }
        response.md5 = md5->Text();
        std::transform(response.md5.begin(), response.md5.end(), response.md5.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
    }
    return true;
}

bool FileMd5(const std::string& path, std::string& digest) {
    Hash::MD5Context context;
    Hash::MD5Init(&context);
    const bool read =
        ReadChunks(path, [&context](const char* bytes, uint32_t count) { Hash::MD5Update(&context, bytes, count); });
    uint8_t bytes[Hash::kMD5DigestSize];
    Hash::MD5Final(&context, bytes);
    static const char kHex[] = "0123456789abcdef";
    // The digest is filled even after a failed read, covering just the bytes that arrived, so
    // callers must look at the result first.
    digest.clear();
    for (uint8_t byte : bytes) {
        digest.push_back(kHex[byte >> 4]);
        digest.push_back(kHex[byte & 0x0F]);
    }
    return read;
}
