// Arbitrary bytes as a torrent file. Nothing may crash, leak or read past the input; a torrent
// that is accepted names only paths inside the download folder.
#include <cstdlib>
#include <vector>

#include "BitTorrent/TorrentInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> input(data, data + size);
    TorrentInfo info;
    info.Reset();
    if (!TorrentInfo::Read(input.data(), input.size(), info)) {
        return 0;
    }
    (void)TorrentInfo::InfoHash(info);
    std::vector<TorrentFileEntry> paths;
    if (!ResolveStoragePaths("/install", info, paths)) {
        std::abort();
    }
    for (const TorrentFileEntry& file : paths) {
        if (file.path.compare(0, 9, "/install/") != 0 || file.path.find("/../") != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
