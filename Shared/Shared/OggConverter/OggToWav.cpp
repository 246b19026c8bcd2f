#include "Shared/OggConverter/OggToWav.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstring>
#include <vector>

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

// Decoded PCM, grown in place: ov_read writes straight into it.
class PcmBytes {
public:
    uint8_t* Room(size_t wanted) {
        if (m_size + wanted > m_capacity) {
            const size_t capacity = std::max(m_capacity * 2, m_size + wanted);
            std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
            if (m_size) {
                std::memcpy(grown.get(), m_bytes.get(), m_size);
            }
            m_bytes = std::move(grown);
            m_capacity = capacity;
        }
        return m_bytes.get() + m_size;
    }
    void Reserve(size_t capacity) { (void)Room(capacity); }
    void Grow(size_t bytes) { m_size += bytes; }
    size_t Size() const { return m_size; }
    const uint8_t* Data() const { return m_bytes.get(); }

private:
    std::unique_ptr<uint8_t[]> m_bytes;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

constexpr int kReadBlock = 8192;

DecodeResult DecodeOpened(OggVorbis_File& file, Halvorix::Util::Buffer<0, unsigned char>& out) {
    int rate = 0;
    int channels = 0;
    PcmBytes pcm;
    std::vector<Run> runs;
    // The whole length is known for a seekable stream: the PCM grows into one allocation.
    const ogg_int64_t frames = ov_pcm_total(&file, -1);
    if (frames > 0 && frames < (ogg_int64_t(1) << 29)) {
        pcm.Reserve(size_t(frames) * 4 + kReadBlock);
    }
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
        const long n = ov_read(&file, reinterpret_cast<char*>(pcm.Room(kReadBlock)), kReadBlock, 0, 2, 1, &bitstream);
        if (n < 0) {
            return {Failure::kRead, int(n)};
        }
        if (n == 0) {
            break;
        }
        pcm.Grow(size_t(n));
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
    out.Resize(kWavHeaderSize + pcm.Size());
    WriteHeader(out.Data(), rate, channels, uint32_t(pcm.Size()));
    if (pcm.Size()) {
        std::memcpy(out.Data() + kWavHeaderSize, pcm.Data(), pcm.Size());
    }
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
    return result;
}

}  // namespace OggConverter

bool DecodeOggToWav(const uint8_t* data, uint32_t size, Halvorix::Util::Buffer<0, unsigned char>& out) {
    return OggConverter::Decode(data, size, out).failure == OggConverter::Failure::kNone;
}
