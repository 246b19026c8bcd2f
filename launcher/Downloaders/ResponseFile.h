#pragma once
// The response file that tells the downloader program what to fetch: a torrent (bencoded
// metainfo), either the whole file or a trailer at its end ("PSER" and a 32-bit little-endian
// negative distance back to the torrent's start, in the last 8 bytes). A top-level key "md5" may
// hold the MD5 of the payload as 32 hexadecimal digits.
#include <string>

struct ResponseFile {
    std::string torrent;  // the bencoded metainfo
    std::string md5;      // lower case, or empty for no check
};

// False, with the reason, when the file cannot be read or holds no torrent dictionary.
[[nodiscard]] bool ReadResponseFile(const std::string& path, ResponseFile& response, std::string& error);

// The MD5 of the file as 32 lower-case hexadecimal digits; false when it cannot be read.
[[nodiscard]] bool FileMd5(const std::string& path, std::string& digest);
