#include "Shared/OggConverter/OggToWav.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Platform/Core/Handle.h"
#include "Platform/Core/VirtualMemory.h"

namespace OggConverter {

namespace {

struct MemorySource {
    const uint8_t* data;
    uint32_t size;
    uint32_t position;
};

size_t ReadSource(void* destination, size_t elementSize, size_t count, void* source) {
    MemorySource& memory = *static_cast<MemorySource*>(source);
    if (elementSize == 0) {
        return 0;
    }
    // In 64 bits: a request of any size is cut to what is left, never turned negative.
    const uint64_t left = uint64_t(memory.size - memory.position);
    uint64_t wanted = uint64_t(elementSize) * uint64_t(count);
    if (count != 0 && wanted / count != elementSize) {
        wanted = UINT64_MAX;
    }
    uint64_t n = wanted < left ? wanted : left;
    n -= n % elementSize;
    if (n != 0) {
        std::memcpy(destination, memory.data + memory.position, size_t(n));
    }
    memory.position += uint32_t(n);
    return size_t(n / elementSize);
}

int SeekSource(void* source, ogg_int64_t offset, int whence) {
    MemorySource& memory = *static_cast<MemorySource*>(source);
    int64_t position;
    switch (whence) {
    case SEEK_SET:
        position = offset;
        break;
    case SEEK_CUR:
        position = int64_t(memory.position) + offset;
        break;
    case SEEK_END:
        position = int64_t(memory.size) + offset;
        break;
    default:
        position = memory.position;
    }
    if (position < 0 || position > int64_t(memory.size)) {
        return -1;
    }
    memory.position = uint32_t(position);
    return 0;
}

int CloseSource(void*) {
    return 0;
}

long TellSource(void* source) {
    return long(static_cast<MemorySource*>(source)->position);
}

// Consecutive decoded bytes of one format.
struct Run {
    int rate;
    int channels;
    size_t bytes;
};

void PutWord(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = uint8_t(value >> (8 * i));
    }
}

void PutHalf(uint8_t* at, uint16_t value) {
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

void WriteHeader(uint8_t* header, int rate, int channels, uint32_t total) {
    std::memcpy(header, "RIFF", 4);
    PutWord(header + 4, total + 36);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    PutWord(header + 16, 16);
    PutHalf(header + 20, 1);
    PutHalf(header + 22, uint16_t(channels));
    PutWord(header + 24, uint32_t(rate));
    PutWord(header + 28, uint32_t(rate) * uint32_t(channels) * 2);
    PutHalf(header + 32, uint16_t(channels * 2));
    PutHalf(header + 34, 16);
    std::memcpy(header + 36, "data", 4);
    PutWord(header + 40, total);
}

constexpr int kReadBlock = 8192;
// The output's pages are made resident this far ahead of the decoding, 64 pages in one call rather
// than a page fault each. No further: a stream claiming more samples than it holds costs no more
// memory than it decodes, the new pages are still in the cache when ov_read fills them, and the
// call holds the process's memory map only briefly (other threads may be mapping memory).
constexpr size_t kPrefetchStep = size_t(256) << 10;

// The decoded PCM behind the WAV header of the output, which ov_read writes straight into. A
// seekable stream's length is known, so the output is sized once; a read past that size (or of a
// stream of unknown length) goes through a block of its own and grows the output.
class PcmOutput {
public:
    PcmOutput(Halvorix::Util::Buffer<0, unsigned char>& out, size_t expected) : m_out(out) {
        m_out.Resize(kWavHeaderSize + expected);
    }
    // ov_read's result: the bytes read, 0 at the end, negative on failure.
    long Read(OggVorbis_File& file, int* bitstream) {
        const size_t room = m_out.Size() - kWavHeaderSize - m_size;
        if (room == 0) {
            const long n = ov_read(&file, reinterpret_cast<char*>(m_block), kReadBlock, 0, 2, 1, bitstream);
            if (n > 0) {
                m_out.Resize(kWavHeaderSize + std::max(2 * m_size, m_size + size_t(n)));
                m_prefetched = m_size;  // the bytes moved are resident, the new tail is not
                std::memcpy(m_out.Data() + kWavHeaderSize + m_size, m_block, size_t(n));
                m_size += size_t(n);
            }
            return n;
        }
        const int wanted = int(std::min(room, size_t(kReadBlock)));
        Prefetch(m_size + size_t(wanted));
        const long n =
            ov_read(&file, reinterpret_cast<char*>(m_out.Data() + kWavHeaderSize + m_size), wanted, 0, 2, 1, bitstream);
        if (n > 0) {
            m_size += size_t(n);
        }
        return n;
    }
    size_t Size() const { return m_size; }
    // Cuts the output to what was decoded.
    void Finish() { m_out.Resize(kWavHeaderSize + m_size); }

private:
    // Makes the PCM bytes up to at least end resident, and a step further.
    void Prefetch(size_t end) {
        if (end <= m_prefetched) {
            return;
        }
        const size_t from = std::max(m_prefetched, m_size);
        const size_t to = std::min(m_out.Size() - kWavHeaderSize, std::max(end, from + kPrefetchStep));
        WIN32_MEMORY_RANGE_ENTRY range = {m_out.Data() + kWavHeaderSize + from, to - from};
        (void)PrefetchVirtualMemory(GetCurrentProcess(), 1, &range, 0);  // without it, faults fill the pages
        m_prefetched = to;
    }

    Halvorix::Util::Buffer<0, unsigned char>& m_out;
    size_t m_size = 0;
    size_t m_prefetched = 0;  // PCM bytes made resident, counted from the start
    uint8_t m_block[kReadBlock];
};

DecodeResult DecodeOpened(OggVorbis_File& file, Halvorix::Util::Buffer<0, unsigned char>& out) {
    int rate = 0;
    int channels = 0;
    std::vector<Run> runs;
    const vorbis_info* first = ov_info(&file, -1);
    const ogg_int64_t frames = ov_pcm_total(&file, -1);
    const bool known = first && frames > 0 && frames < (ogg_int64_t(1) << 28);
    PcmOutput pcm(out, known ? size_t(frames) * size_t(first->channels) * 2 : 0);
    for (;;) {
        const vorbis_info* info = ov_info(&file, -1);
        if (!info) {
            return {Failure::kNoInfo};
        }
        if (info->channels != 1 && info->channels != 2) {
            return {Failure::kChannels, info->channels};
        }
        const int pieceRate = int(info->rate);
        const int pieceChannels = info->channels;
        rate = pieceRate > rate ? pieceRate : rate;
        channels = pieceChannels > channels ? pieceChannels : channels;
        int bitstream = 0;
        const long n = pcm.Read(file, &bitstream);
        if (n < 0) {
            return {Failure::kRead, int(n)};
        }
        if (n == 0) {
            break;
        }
        if (runs.empty() || runs.back().rate != pieceRate || runs.back().channels != pieceChannels) {
            runs.push_back({pieceRate, pieceChannels, 0});
        }
        runs.back().bytes += size_t(n);
    }
    for (const Run& run : runs) {
        if (run.rate != rate) {
            return {Failure::kRate, run.rate, rate};
        }
        if (run.channels != channels) {
            return {Failure::kChannelCount, run.channels, channels};
        }
    }
    pcm.Finish();
    WriteHeader(out.Data(), rate, channels, uint32_t(pcm.Size()));
    return {};
}

}  // namespace

DecodeResult Decode(const uint8_t* data, uint32_t size, Halvorix::Util::Buffer<0, unsigned char>& out) {
    MemorySource source{data, data ? size : 0, 0};
    const ov_callbacks callbacks{&ReadSource, &SeekSource, &CloseSource, &TellSource};
    OggVorbis_File file;
    const int opened = ov_open_callbacks(&source, &file, nullptr, 0, callbacks);
    if (opened != 0) {
        return {Failure::kOpen, opened};
    }
    const DecodeResult result = DecodeOpened(file, out);
    ov_clear(&file);
    if (result.failure != Failure::kNone) {
        out.Release();  // nothing half-decoded is handed on
    }
    return result;
}

}  // namespace OggConverter

bool DecodeOggToWav(const uint8_t* data, uint32_t size, Halvorix::Util::Buffer<0, unsigned char>& out) {
    return OggConverter::Decode(data, size, out).failure == OggConverter::Failure::kNone;
}
