#pragma once
// Small torrent files for the tests of the sessions and the facade.
#include <cstdint>
#include <fstream>
#include <string>

namespace EngineTest {

// A single-file torrent of the given length; its piece hashes are zeros.
inline std::string TorrentText(const std::string& name, int64_t length, int64_t pieceLength = 16384) {
    const int64_t pieces = (length + pieceLength - 1) / pieceLength;
    const std::string hashes(size_t(pieces) * 20, '\0');
    const std::string announce = "http://127.0.0.1:9/announce";
    return "d8:announce" + std::to_string(announce.size()) + ":" + announce + "4:infod6:lengthi" +
           std::to_string(length) + "e4:name" + std::to_string(name.size()) + ":" + name + "12:piece lengthi" +
           std::to_string(pieceLength) + "e6:pieces" + std::to_string(hashes.size()) + ":" + hashes + "ee";
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace EngineTest
