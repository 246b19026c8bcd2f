// Reads arbitrary text with each of the four manifest readers (the first byte chooses) and links
// what was read. The reader runs as deep in a manifest chain as a chain may go, so every
// manifest the text names is refused at once: nothing is loaded from disk or from the network.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "System/File/File.h"
#include "packages/streaming/Manifests.h"

namespace {

// Folders that version-1 lines of size 0 make go into a scratch folder, not the caller's.
bool EnterScratchFolder() {
    const std::filesystem::path scratch = std::filesystem::temp_directory_path() / "fuzz_streaming_manifests";
    std::error_code ignored;
    std::filesystem::create_directories(scratch, ignored);
    return File::SetWorkingDirectory(scratch.string().c_str());
}

// Scopes that stay open for the whole run: the chain is full.
bool FillManifestChain() {
    static std::vector<std::unique_ptr<Streaming::ManifestScope>> chain;
    while (chain.size() < size_t(Streaming::kMaxManifestDepth))
        chain.push_back(std::make_unique<Streaming::ManifestScope>(true));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool entered = EnterScratchFolder();
    (void)entered;  // without it the folders land where the fuzzer runs
    static const bool full = FillManifestChain();
    (void)full;
    Fuzz::Input input(data, size);
    const uint8_t reader = input.Byte();
    std::vector<uint8_t> rest = input.Rest();
    std::string text(rest.begin(), rest.end());
    Halvorix::Streaming::DestroyStreamingState();
    char* buffer = text.data();
    const uint32_t length = uint32_t(text.size());
    switch (reader % 4) {
    case 0:
        (void)Halvorix::Streaming::GetStreamingState().ReadDirectFileFromBuffer(buffer, length);
        break;
    case 1:
        (void)FileManifest::ReadDirectFileFromBuffer(buffer, length);
        break;
    case 2:
        (void)SourceManifest::ReadDirectFileFromBuffer(buffer, length);
        break;
    default:
        (void)Transport::ReadDirectFileFromBuffer(buffer, length);
        break;
    }
    (void)LinkManifestItems(Halvorix::Streaming::GetStreamingState());
    Halvorix::Streaming::DestroyStreamingState();
    return 0;
}
