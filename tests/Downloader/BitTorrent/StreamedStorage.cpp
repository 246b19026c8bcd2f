/*
 * Puts the download's Storage behind an abstract interface: the factory opens one file in
 * streaming mode, and reads and writes then go straight to that Storage.
 */
#include "Downloader/BitTorrent/StreamedStorage.h"

#include "BitTorrent/Storage.h"

namespace {

class Opened : public StreamedStorage {
public:
    bool Open(const std::string& path, int64_t length, int64_t pieceLength) {
        // Streaming mode comes first; if it is refused, the file is never initialized.
        return m_storage.EnableStreamingMode(pieceLength, pieceLength) &&
               m_storage.InitializeFiles({{path, length}}, true, false);
    }
    bool Write(int64_t offset, const std::string& data) override {
        return m_storage.Write(offset, data.data(), uint32_t(data.size()));
    }
    bool Read(int64_t offset, std::string& data) override {
        // The caller sizes data beforehand, and a short read counts as a failure.
        return m_storage.Read(offset, &data[0], uint32_t(data.size()), 0) == int32_t(data.size());
    }

private:
    Storage m_storage;
};

}  // namespace

std::unique_ptr<StreamedStorage> StreamedStorage::Open(const std::string& path, int64_t length, int64_t pieceLength) {
    auto storage = std::make_unique<Opened>();
    if (!storage->Open(path, length, pieceLength)) {
        return nullptr;
    }
    return storage;
}
