#pragma once
// What the file-layer tests share: a spy layer on top of the process's stack that records every
// parameter block and can take over an operation, and small fixture helpers on the host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "System/Error/Error.h"
#include "System/File/File.h"
#include "Support/TempFolder.h"

namespace FileTest {

// A copy of the fields of one block as the spy saw it on the way down.
struct SeenBlock {
    uint32_t op;
    std::string path;
    std::string secondPath;
    File::Handle handle;
    bool hasInfo;
    uint32_t setMask;
    uint32_t openFlags;
    uint32_t count;
    int64_t value;
    uint32_t moveMethod;
    uint32_t textCapacity;
    uint8_t recursive;
    uint8_t overwrite;
    uint8_t secure;
    uint32_t positionFlags;
};

// Returns true when it served the operation itself (its result goes in result).
typedef std::function<bool(File::Layer* layer, File::OpParams* params, bool& result)> Takeover;

class Spy {
public:
    // The one spy of the process, pushed on the first use (after the stack has been made).
    static Spy& Get();

    void Start() {
        m_seen.clear();
        m_recording = true;
        m_takeover = nullptr;
    }
    void Stop() {
        m_recording = false;
        m_takeover = nullptr;
    }
    const std::vector<SeenBlock>& Seen() const { return m_seen; }
    std::vector<uint32_t> Ops() const {
        std::vector<uint32_t> ops;
        for (const SeenBlock& block : m_seen)
            ops.push_back(block.op);
        return ops;
    }
    void SetTakeover(Takeover takeover) { m_takeover = std::move(takeover); }
    File::Layer* Layer() const { return m_layer; }

private:
    static bool Operation(File::Layer* layer, File::OpParams* params);

    File::Layer* m_layer = nullptr;
    bool m_recording = false;
    Takeover m_takeover;
    std::vector<SeenBlock> m_seen;
};

// Records while it lives.
class SpyScope {
public:
    SpyScope() { Spy::Get().Start(); }
    ~SpyScope() { Spy::Get().Stop(); }
};

inline void WriteHost(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<none>";
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The message of the newest error record of this thread ("" when there is none).
inline std::string NewestRecord() {
    const Error::Record* record = Error::GetRecords();
    return record && record->message ? record->message : "";
}

// The same path with '\' for every separator, as File_Win32 keeps names.
inline std::string Backslashed(std::string path) {
    for (char& c : path) {
        if (c == '/')
            c = '\\';
    }
    return path;
}

}  // namespace FileTest
