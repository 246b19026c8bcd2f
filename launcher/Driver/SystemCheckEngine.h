#pragma once
// What the video driver check knows of the machine: the video adapters with their drivers, the
// processor and the Windows version, each from its probe. The texts are escaped for the log and
// the rule keys (EscapeText).
#include <cstddef>
#include <cstdint>
#include <string>

namespace Launcher {

struct VideoAdapter {
    uint32_t vendorId = 0;
    uint32_t deviceId = 0;
    char description[128] = {};
    uint16_t driverVersion[4] = {};  // high and low words of the version's high half, then of its low half
    char driverName[128] = {};
    char deviceName[64] = {};
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t videoMemoryMB = 0;
};

struct ProcessorRecord {
    int vendor = 0;  // 1 Intel, 2 AMD, 3 Cyrix, 4 Centaur, 5 Transmeta, 0 any other
    uint32_t count = 0;
    uint32_t features[4] = {};
    uint32_t cache[4] = {};
    char brand[49] = {};
};

class SystemCheckEngine {
public:
    static constexpr size_t kMaxAdapters = 8;

    virtual ~SystemCheckEngine() = default;
    // Direct3D 9's adapters (at most 8), then DirectDraw's video memory per device name and, for
    // NVIDIA adapters, the library's frame-buffer size. False without Direct3D or an adapter.
    bool ProbeVideoAdapters();
    bool ProbeProcessor();
    bool ProbeOperatingSystem();

    size_t AdapterCount() const { return m_adapterCount; }
    const VideoAdapter& Adapter(size_t index) const { return m_adapters[index]; }
    const ProcessorRecord& Processor() const { return m_processor; }
    const std::string& OperatingSystem() const { return m_os; }

private:
    void ReadVideoMemory();

    VideoAdapter m_adapters[kMaxAdapters];
    size_t m_adapterCount = 0;
    ProcessorRecord m_processor;
    std::string m_os;
};

// Copies source into dest (capacity bytes, always terminated): the quote character as a
// backslash and itself, every character below 32 and 127 as "\x" and two lower-case hex digits.
// Stops before the first item that would not fit.
void EscapeText(char* dest, const char* source, size_t capacity, char quoteChar);

// "WIN32:VIDEO:<vendor in upper-case hex>:<a>.<b>.<c>.<d>" of the first adapter, in 64 bytes.
std::string BuildDetectedKey(const VideoAdapter& adapter);

}  // namespace Launcher
