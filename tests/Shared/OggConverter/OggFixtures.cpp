/*
 * Makes Ogg test data and reference results by running the sox and oggenc/oggdec command line
 * tools through the shell. Data passes through files with fixed names in the caller's folder,
 * which are removed after use, so calls running at the same time need separate folders. A failed
 * conversion gives an empty result instead of an error, so ToolsInstalled is worth asking first.
 */
#include "Shared/OggConverter/OggFixtures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace OggFixtures {

namespace {

bool Run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// Keeps spaces and dollar signs literal for the shell; the path itself must not contain a single
// quote.
std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

// Little-endian, as WAV files store sizes. The caller makes sure that four bytes are there.
uint32_t WordAt(const Bytes& bytes, size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

}  // namespace

bool ToolsInstalled() {
    return Run(
        "command -v sox >/dev/null && command -v soxi >/dev/null && command -v oggenc >/dev/null && "
        "command -v oggdec >/dev/null");
}

Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes MakeOgg(const std::string& folder, int channels, int rate, double seconds) {
    const std::string wav = folder + "/tone.wav", ogg = folder + "/tone.ogg";
    const std::string sound = "sox -q -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                              " -b 16 -t wavpcm " + Quoted(wav) + " synth " + std::to_string(seconds) +
                              " sine 300-3000 sine 440 vol 0.5";
    if (!Run(sound) || !Run("oggenc -Q -q 3 -o " + Quoted(ogg) + " " + Quoted(wav))) {
        return Bytes();
    }
    Bytes bytes = ReadFileBytes(ogg);
    std::remove(wav.c_str());
    std::remove(ogg.c_str());
    return bytes;
}

Bytes DecodeWithOggdec(const std::string& folder, const Bytes& ogg) {
    const std::string in = folder + "/oracle.ogg", out = folder + "/oracle.wav";
    WriteFileBytes(in, ogg);
    const bool decoded = Run("oggdec -Q -o " + Quoted(out) + " " + Quoted(in));
    Bytes wav = decoded ? ReadFileBytes(out) : Bytes();
    std::remove(in.c_str());
    std::remove(out.c_str());
    // Starts after the 12 bytes of "RIFF", size and "WAVE", then goes from chunk to chunk; each
    // has an 8-byte head of name and size.
    for (size_t at = 12; at + 8 <= wav.size();) {
        const uint32_t size = WordAt(wav, at + 4);
        if (std::memcmp(&wav[at], "data", 4) == 0 && at + 8 + size <= wav.size()) {
            return Bytes(wav.begin() + long(at + 8), wav.begin() + long(at + 8 + size));
        }
        // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return Bytes();
}

std::string SoxiFormat(const std::string& folder, const Bytes& wav) {
    const std::string path = folder + "/ours.wav", text = folder + "/soxi.txt";
    WriteFileBytes(path, wav);
    // Joins rate, channels and bits on one line, with a space after each, such as "44100 2 16 ".
    const bool read = Run("(soxi -r " + Quoted(path) + " && soxi -c " + Quoted(path) + " && soxi -b " + Quoted(path) +
                          ") 2>/dev/null | tr '\\n' ' ' > " + Quoted(text));
    const Bytes out = ReadFileBytes(text);
    std::remove(path.c_str());
    std::remove(text.c_str());
    return read ? std::string(out.begin(), out.end()) : std::string();
}

}  // namespace OggFixtures
