#pragma once
// A folder that the streaming layer serves one file in, fetched from a file:// source, for the
// engine's streaming runs. Kept apart from the streaming headers, whose storage namespace shares
// the name of the download's storage class.
#include <cstdint>
#include <string>

namespace StreamedFolder {

// Starts streaming in the folder, serving name (size bytes) from the source folder, with
// background download off: streaming itself then fetches only what a reader waits for.
bool Start(const std::string& folder, const std::string& sourceFolder, const std::string& name, uint64_t size);
// Shuts streaming down; background download on again.
void Stop();
// Queues a range of the streamed file at a background level, as a prefetch does: the engine
// hears of it, streaming does not fetch it while background download is off.
bool Want(const std::string& path, int64_t offset, int64_t size);
// Reads a range through the streaming layer, which fetches and stores what it lacks first.
bool Read(const std::string& path, int64_t offset, uint32_t length, std::string& out);

}  // namespace StreamedFolder
