// Arbitrary bytes as the piece-state block at the end of a download's first file. Nothing may
// crash, leak or hang; a block that restores must name only pieces and slots of the download.
#include <cstdlib>
#include <string>

#include "BitTorrent/StorageWrapper.h"
#include "Glue/DownloaderLog.h"

namespace {

class Session : public StorageSession {
public:
    uint32_t GetState() const override { return StorageWrapper::kStateRunning; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = DownloaderLog::Instance().SetEnabled(false);
    (void)quiet;
    // One hidden file of 9 pieces of 16 bytes: nothing on disk, so the files checksum is 0 and
    // the fuzzer can reach past the header.
    Storage storage;
    if (!storage.InitializeFiles({TorrentFileEntry{"fuzz.hidden_file__", 144}}, false, false)) {
        return 0;
    }
    storage.SetMetaData(std::string(reinterpret_cast<const char*>(data), size));
    Session session;
    StorageWrapper wrapper;
    StorageWrapper::Options options;
    options.checkHashes = false;
    if (!wrapper.Initialize(session, storage, std::string(9 * 20, 'h'), 16, options)) {
        return 0;
    }
    for (const auto& [piece, slot] : wrapper.Slots().ByPiece()) {
        if (piece.Value() < 0 || piece.Value() >= 9 || slot.Value() < 0 || slot.Value() >= 9) {
            std::abort();
        }
    }
    return 0;
}
