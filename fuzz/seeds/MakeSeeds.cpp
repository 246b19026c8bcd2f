// Makes the seeds of the archive, storage and downloader targets with the library's own writers
// and the tests' archive builder: patch members, a listfile, an archive holding both, an archive
// caught in the middle of a change beside its write-cache backup as a crash leaves them, a
// streamed file's ".part" storage with some of its blocks, torrents and tracker replies from the
// bencode writer, and peer messages from the wire encoder.
// Usage: make_fuzz_seeds <corpus folder> (fuzz/corpus).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "BitTorrent/Bencode.h"
#include "BitTorrent/PieceTypes.h"
#include "Swarm/PeerWire.h"
#include "System/File/File.h"
#include "packages/streaming/Storage.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/PatchTestData.h"
#include "packages/tarnok/TnkFormat.h"
#include "packages/tarnok/TnkTestArchive.h"

using namespace TnkTest;
namespace fs = std::filesystem;

namespace {

bool g_failed = false;

void Seed(const fs::path& corpus, const char* target, const char* name, const Bytes& bytes) {
    fs::create_directories(corpus / target);
    WriteFile((corpus / target / name).string(), bytes);
}

Bytes ReadDisk(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool AddMember(ArchiveHandle archive, const char* name, const Bytes& data) {
    KFileHandle* file = nullptr;
    if (!KFileCreateFile(archive, name, data.size(), Halvorix::Tarnok::kBlockCompressed, &file))
        return false;
    const bool written = KFileWriteFile(file, data.data(), uint32_t(data.size()));
    return KFileCloseFile(file) && written;
}

// The archive with its first change under way and the backup that guards it, in the target's
// layout: the archive's length (4 bytes, little-endian), the archive, the backup.
Bytes ChangeUnderWay(const fs::path& folder) {
    const std::string path = (folder / "a.tnk").string();
    ArchiveHandle archive = 0;
    if (!KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr) || !AddMember(archive, "old.bin", MakeData(3000, 1)) ||
        !KFileCloseArchive(archive) || !KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_WRITE, &archive) ||
        !AddMember(archive, "new.bin", MakeData(2000, 2))) {
        g_failed = true;
        return Bytes();
    }
    const Bytes changed = ReadDisk(path);
    const Bytes backup = ReadDisk(path + ".writeCacheBackup");
    if (!KFileCloseArchive(archive) || backup.empty())
        g_failed = true;
    Bytes seed(4);
    const uint32_t length = uint32_t(changed.size());
    std::memcpy(seed.data(), &length, 4);
    seed.insert(seed.end(), changed.begin(), changed.end());
    seed.insert(seed.end(), backup.begin(), backup.end());
    return seed;
}

// The ".part" file of a streamed file of two blocks and a bit with its second block stored, as
// the storage writes it.
Bytes PartFile(const fs::path& folder) {
    const std::string path = (folder / "streamed.bin").string();
    File::Layer* below = File::GetTopLayer();
    const uint64_t fileSize = 2 * Streaming::kBlockSize + 100;
    Streaming::StorageRecord* record = nullptr;
    File::Handle handle = nullptr;
    if (!Streaming::StartStorage() ||
        !(record = Streaming::GetOrCreateStorage(below, path, path.c_str(), fileSize, "1.0.7.2", 0)) ||
        !Streaming::OpenStorageFile(below, path.c_str(), File::kOpenRead | File::kOpenWrite, handle) ||
        !Streaming::ParsePartFile(below, record, handle)) {
        g_failed = true;
        return Bytes();
    }
    const Bytes block = MakeData(Streaming::kBlockSize, 4);
    for (int64_t index : {1}) {
        if (!Streaming::StoreRange(below, record, handle, block.data(), index * Streaming::kBlockSize,
                                   Streaming::kBlockSize))
            g_failed = true;
    }
    if (!Streaming::FlushFileWrites(record) || !File::Close(handle))
        g_failed = true;
    Streaming::ShutdownStorage();
    return ReadDisk(Streaming::PartFileName(path.c_str(), "part"));
}

}  // namespace

Bytes ToBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

BencodeValue Text(const std::string& text) {
    return BencodeValue::FromText(text);
}

BencodeValue Number(int64_t value) {
    return BencodeValue::FromInteger(value);
}

// A torrent of one file or of two in a folder, with the tracker's extra keys.
std::string Torrent(bool folder) {
    BencodeValue torrent(BencodeType::Dictionary), info(BencodeType::Dictionary);
    info.MutableDictionary()["name"] = Text(folder ? "Game" : "game.tnk");
    info.MutableDictionary()["piece length"] = Number(16384);
    info.MutableDictionary()["pieces"] = Text(std::string(60, 'h'));
    if (folder) {
        BencodeValue files(BencodeType::List);
        for (const auto& [path, length] : {std::pair{"Data/a.tnk", 20000}, std::pair{"b.txt", 20000}}) {
            BencodeValue file(BencodeType::Dictionary), parts(BencodeType::List);
            std::string rest = path;
            for (size_t slash; (slash = rest.find('/')) != std::string::npos; rest = rest.substr(slash + 1))
                parts.MutableList().push_back(Text(rest.substr(0, slash)));
            parts.MutableList().push_back(Text(rest));
            file.MutableDictionary()["length"] = Number(length);
            file.MutableDictionary()["path"] = std::move(parts);
            files.MutableList().push_back(std::move(file));
        }
        info.MutableDictionary()["files"] = std::move(files);
    } else {
        info.MutableDictionary()["length"] = Number(40000);
    }
    torrent.MutableDictionary()["announce"] = Text("http://tracker.test:6969/announce");
    torrent.MutableDictionary()["info"] = std::move(info);
    return torrent.Encode();
}

// A tracker's reply: compact peers, web servers and their threshold.
std::string TrackerReply() {
    BencodeValue reply(BencodeType::Dictionary), servers(BencodeType::List), server(BencodeType::Dictionary);
    reply.MutableDictionary()["interval"] = Number(1800);
    reply.MutableDictionary()["peers"] = Text(std::string("\x7f\x00\x00\x01\x1a\xe1\x0a\x00\x00\x02\x1a\xe2", 12));
    server.MutableDictionary()["url"] = Text("http://cdn.test/game/");
    servers.MutableList().push_back(std::move(server));
    reply.MutableDictionary()["direct"] = std::move(servers);
    reply.MutableDictionary()["threshold"] = Number(40);
    return reply.Encode();
}

// What a peer sends: its bitfield, interest, requests and a block.
std::string PeerFrames() {
    using namespace Downloader::PeerWire;
    Bitfield have(6);
    for (uint32_t i : {0u, 2u, 5u})
        have.Set(PieceIndex(int32_t(i)), true);
    return EncodeBitfield(have) + EncodeSimple(MessageId::kUnchoke) + EncodeSimple(MessageId::kInterested) +
           EncodeHave(3) + EncodeRequest(MessageId::kRequest, 0, 0, 16384) +
           EncodeRequest(MessageId::kCancel, 0, 0, 16384) + EncodePieceHeader(1, 0, 64) + std::string(64, 'b') +
           EncodeKeepAlive();
}

void DownloaderSeeds(const fs::path& corpus) {
    for (bool folder : {false, true}) {
        const std::string torrent = Torrent(folder);
        Seed(corpus, "fuzz_torrent_info", folder ? "written-folder" : "written-single", ToBytes(torrent));
        Seed(corpus, "fuzz_bencode", folder ? "written-torrent-folder" : "written-torrent", ToBytes(torrent));
    }
    Seed(corpus, "fuzz_tracker_reply", "written-reply", ToBytes(TrackerReply()));
    Seed(corpus, "fuzz_tracker_announce", "written-reply",
         ToBytes("\x40" + std::string(20, 'p') + std::string(8, 'k') + std::string(6, '\0') + TrackerReply()));
    const std::string frames = PeerFrames();
    Seed(corpus, "fuzz_peer_wire", "written-frames", ToBytes(frames));
    Seed(corpus, "fuzz_peer_messages", "written-to-the-seed", ToBytes('\0' + frames));
    Seed(corpus, "fuzz_peer_messages", "written-to-the-leech", ToBytes('\1' + frames));
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const fs::path corpus = argv[1];
    // The base fuzz_patch_member patches against, and what the patches make of it.
    const Bytes base = MakeData(2000, 1);
    Bytes patched = MakeData(2300, 2);
    std::memcpy(patched.data(), base.data(), 500);
    const Bytes member = PatchMember(MakePatch(base, patched), patched);
    Seed(corpus, "fuzz_patch_member", "bsdiff", member);
    Seed(corpus, "fuzz_patch_member", "bsdiff-packed", PatchMember(MakePackedPatch(base, patched), patched));

    const std::string names = "a.txt\r\ndir/file.txt\r\ndir/sub/b.bin\r\nmissing.txt\ndir\\other.txt\r\n";
    Seed(corpus, "fuzz_listfile", "names", Bytes(names.begin(), names.end()));

    const std::string listed = "game.bin\r\ndir/file.txt\r\n";
    Seed(corpus, "ArchiveOpen", "patch-member-and-listfile",
         BuildArchive({{"game.bin", member, Halvorix::Tarnok::kBlockPatch, {}},
                       {"dir/file.txt", MakeData(5000, 3), Halvorix::Tarnok::kBlockCompressed, {0x02}},
                       {"(listfile)", Bytes(listed.begin(), listed.end()), 0, {}}})
             .bytes);

    DownloaderSeeds(corpus);

    const fs::path scratch = fs::temp_directory_path() / ("archive-seeds-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    Seed(corpus, "fuzz_write_cache_backup", "change-under-way", ChangeUnderWay(scratch));
    Seed(corpus, "fuzz_part_file", "second-of-three-blocks", PartFile(scratch));
    fs::remove_all(scratch);
    if (g_failed)
        std::fprintf(stderr, "the write-cache backup or the storage seed could not be made\n");
    return g_failed ? 1 : 0;
}
