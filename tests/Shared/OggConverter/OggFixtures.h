#pragma once
// Ogg Vorbis files made by the test with sox (the sound) and oggenc (the encoding), and what
// oggdec makes of them.
#include <cstdint>
#include <string>
#include <vector>

namespace OggFixtures {

using Bytes = std::vector<uint8_t>;

// True when sox, oggenc, oggdec and soxi are installed.
bool ToolsInstalled();
// A tone of the given length in a file made by oggenc in the folder; empty when a tool failed.
Bytes MakeOgg(const std::string& folder, int channels, int rate, double seconds);
// The PCM bytes of oggdec's WAV (its "data" chunk); empty when it failed.
Bytes DecodeWithOggdec(const std::string& folder, const Bytes& ogg);
// "rate channels bits" as soxi reads a WAV file's header.
std::string SoxiFormat(const std::string& folder, const Bytes& wav);

Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);

}  // namespace OggFixtures
