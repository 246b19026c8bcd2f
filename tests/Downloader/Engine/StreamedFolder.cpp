/*
 * Runs the streaming layer over one folder for a test, with process-wide state: the saved working
 * directory and the background download switch. Start changes both sides of that state and Stop
 * puts it back, so runs must be paired and cannot overlap. Want and Read work between the two,
 * each opening and closing its own handle.
 */
#include "Downloader/Engine/StreamedFolder.h"

#include "packages/streaming/StreamingFixture.h"

namespace StreamedFolder {

namespace {

constexpr int kBackgroundLevel = 4;

char g_savedFolder[File::kAbsolutePathCapacity] = {};

}  // namespace

bool Start(const std::string& folder, const std::string& sourceFolder, const std::string& name, uint64_t size) {
    // Taken before streaming starts, because Stop returns to this directory.
    if (!File::GetWorkingDirectory(g_savedFolder, sizeof(g_savedFolder))) {
        return false;
    }
    Halvorix::Streaming::EnableBackgroundDownload(false, true);
    const std::string manifest = folder + "/Game.mfil";
    StreamingTest::WriteHostFile(manifest, StreamingTest::LocalManifest(sourceFolder, name, size_t(size)));
    return InitializeStreaming(manifest.c_str(), nullptr, nullptr, folder.c_str(), false);
}

void Stop() {
    Streaming::Shutdown();
    Halvorix::Streaming::EnableBackgroundDownload(true, true);
    (void)File::SetWorkingDirectory(g_savedFolder);
}

bool Want(const std::string& path, int64_t offset, int64_t size) {
    File::Handle handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenReadExisting, handle)) {
        return false;
    }
    const bool queued = Halvorix::Streaming::QueueRange(handle, offset, size, kBackgroundLevel,
                                                        ("want " + std::to_string(offset)).c_str());
    // Close comes first in the condition, so the handle is released even when queueing failed.
    return File::Close(handle) && queued;
}

bool Read(const std::string& path, int64_t offset, uint32_t length, std::string& out) {
    File::Handle handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenReadExisting, handle)) {
        return false;
    }
    out.assign(length, '\0');
    uint32_t count = length;
    // A short read counts as failure; out then still has the full length, with zeros where nothing
    // was stored.
    const bool read = File::ReadFromOffset(handle, &out[0], offset, count, 0) && count == length;
    return File::Close(handle) && read;
}

}  // namespace StreamedFolder
