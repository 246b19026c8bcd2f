/*
 * Gives the storage tests repeatable payloads, whole-file reads and writes, piece hashes and a
 * recording session. Content makes bytes from a length and a seed, PieceHashes turns a payload
 * into the joined hashes that the wrapper is initialized with, and the file helpers put data on
 * disk and read it back for comparison.
 */
#pragma once
// Payload files made on disk for the storage tests, their piece hashes, and a session that
// records what the piece storage tells it.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BitTorrent/StorageWrapper.h"
#include "BitTorrent/TorrentInfo.h"
#include "Glue/DownloaderUtil.h"

namespace StorageTest {

inline std::string Content(size_t length, uint32_t seed) {
    std::string data(length, '\0');
    // The same length and seed give the same bytes, so a test can rebuild the data it expects; the
    // unsigned arithmetic wraps.
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

inline void WriteBytes(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline bool Exists(const std::string& path) {
    return std::ifstream(path).good();
}

inline std::string PieceHashes(const std::string& payload, size_t pieceLength) {
    std::string hashes;
    for (size_t offset = 0; offset < payload.size(); offset += pieceLength) {
        // substr stops at the payload's end, so the last piece is hashed at its real, shorter
        // length.
        std::string piece = payload.substr(offset, pieceLength);
        hashes += Downloader::Sha1OfText(piece);
    }
    return hashes;
}

class RecordingSession : public StorageSession {
public:
    uint32_t GetState() const override { return state; }
    void SetState(uint32_t value) override { state = value; }
    void MarkComplete() override { ++completions; }
    void AddCondition(uint32_t condition) override { conditions.push_back(condition); }
    // Lines are joined without a separator, so tests search the text as a whole.
    void Log(const std::string& line) override { log += line; }
    std::string InfoHash() const override { return infoHash; }

    uint32_t state = 0;
    int completions = 0;
    std::vector<uint32_t> conditions;
    std::string log;
    std::string infoHash = std::string(20, 'i');
};

}  // namespace StorageTest
