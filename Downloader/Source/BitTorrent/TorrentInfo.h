#pragma once
// The torrent file ("Installer.tor"): BitTorrent metainfo with keys of the publisher's own. Read
// turns the bencoded file into a TorrentInfo; EncodeInfo gives the canonical info dictionary whose
// SHA-1 is the info hash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Bytes of one piece's SHA-1 digest in "pieces".
constexpr size_t kPieceDigestSize = 20;

struct TorrentFileEntry {
    std::string path;  // relative, components joined with '\'
    int64_t length = 0;
};

// An HTTP server that serves pieces directly. lastPiece -1 (compared unsigned) means every piece.
struct DirectServer {
    std::string url;
    std::string scheme;
    std::string host;
    std::string path;
    int32_t firstPiece = 0;
    int32_t lastPiece = -1;
};

struct PeerEntry {
    std::string address;  // dotted decimal
    int32_t port = 0;
    std::string peerId;
};

struct TorrentInfo {
    std::string announce;
    int32_t creationDate = 0;
    int32_t showEula = 0;
    int32_t choosePath = -1;
    uint32_t pieceCount = 0;
    std::string pieces;  // the 20-byte digests of all pieces, one after another
    int64_t pieceLength = 0;
    int64_t chunkLength = 0;
    int64_t totalLength = 0;  // single-file torrents only
    std::string name;
    std::string launchTarget;
    std::string doneLabel;
    std::string downloadLabel;
    std::vector<TorrentFileEntry> files;
    std::string directDownload;
    int32_t downloadType = 0;
    std::vector<DirectServer> servers;
    std::string notesUrl;
    std::string locale;
    int32_t autolaunch = -1;
    bool disableP2P = false;
    bool ignoreRoot = false;
    int64_t alignmentLength = 0;
    // The "info" value as the file holds it: peers and trackers know the download by its SHA-1.
    std::string infoBytes;

    // Every text and list empty; the numbers 0, choose path and autolaunch -1.
    void Reset();

    // Fills the record from a torrent file. False when the top-level dictionary does not decode,
    // when "info" is no dictionary, "files" no list or a file entry no dictionary with a list
    // "path", when a file's path could lead out of the download folder (see IsSafePathElement),
    // and when the torrent contradicts itself: a piece length not above 0, "pieces" not a whole
    // number of digests, a digest count other than the files' length needs, or lengths whose sum
    // overflows. error says why. Fields of absent keys keep their values: the caller resets the
    // record first.
    [[nodiscard]] static bool Read(const char* data, size_t length, TorrentInfo& info, std::string& error);
    [[nodiscard]] static bool Read(const char* data, size_t length, TorrentInfo& info);

    // The bytes the info hash is taken over: the file's own "info" value when the record was read
    // from a file, else the canonical info dictionary built from the record.
    static std::string EncodeInfo(const TorrentInfo& info);
    // The canonical info dictionary built from the record alone (keys the record does not hold
    // are left out).
    static std::string EncodeCanonicalInfo(const TorrentInfo& info);
    // SHA-1 of EncodeInfo: 20 bytes.
    static std::string InfoHash(const TorrentInfo& info);
};

// A path component that names an entry inside its folder: not empty, not "." or "..", and free
// of separators, drive colons and control bytes.
bool IsSafePathElement(const std::string& element);

// The files' absolute paths under the folder, with '/' separators: a multi-file torrent's entries
// below it, a single-file torrent's file under its name. False, and nothing filled, when an entry
// is unsafe.
[[nodiscard]] bool ResolveStoragePaths(const std::string& folder, const TorrentInfo& info,
                                       std::vector<TorrentFileEntry>& resolved);

// Splits at '|' and expands each "http://<digits and dots>[a-b,c]/path" into one URL per number.
std::vector<std::string> ExpandServerUrls(const std::string& text);

// 6 bytes a peer: IPv4 address, then the port big-endian. False, and nothing appended, when the
// length is not a multiple of 6.
[[nodiscard]] bool DecodeCompactPeers(const uint8_t* bytes, size_t length, std::vector<PeerEntry>& peers);
