#pragma once
// A private folder that streaming starts in, with helpers to write sources and manifests and to
// read streamed files back; streaming is shut down after every test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "Support/TempFolder.h"
#include "System/Error/Error.h"
#include "System/File/File.h"
#include "packages/streaming/Background.h"
#include "packages/streaming/Manifests.h"
#include "packages/streaming/StreamingLayer.h"
#include "packages/streaming/Transport.h"

namespace StreamingTest {

inline std::string Pattern(size_t size, uint32_t seed) {
    std::string content(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : content) {
        state = state * 1103515245u + 12345u;
        c = char(state >> 24);
    }
    return content;
}

inline void WriteHostFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// True when any error record of this thread holds the text.
inline bool HasErrorRecord(const char* text) {
    for (const Error::Record* record = Error::GetRecords(); record; record = record->next) {
        if (record->message && std::strstr(record->message, text))
            return true;
    }
    return false;
}

// A manifest info serving one file from a file:// folder.
inline std::string LocalManifest(const std::string& sourceFolder, const std::string& name, size_t size,
                                 const std::string& extra = "") {
    return "server=local\nlocation=file://" + sourceFolder + "/\n" + "file=" + name + "\nsize=" + std::to_string(size) +
           "\nfileversion=1\n" + extra;
}

// Reads the whole streamed file at explicit offsets in steps of the given size.
inline bool ReadStreamed(const std::string& path, size_t size, std::string& out, uint32_t step = 65536) {
    File::Handle handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenReadExisting, handle))
        return false;
    out.assign(size, '\0');
    bool ok = true;
    for (size_t at = 0; at < size && ok; at += step) {
        uint32_t count = uint32_t(std::min<size_t>(step, size - at));
        ok =
            File::ReadFromOffset(handle, &out[at], int64_t(at), count, 0) && count == std::min<size_t>(step, size - at);
    }
    return File::Close(handle) && ok;
}

// Runs a child process of this test program that streams "game.dat" of the manifest (written
// as the folder's Game.mfil) and is killed at its first, second, ... storage write, until one
// gets through; after each, a restart reads the file whole without fetching any block that the
// ".part" file lists, and every listed block holds the content's bytes.
void KillAtEveryWrite(const std::string& folder, const std::string& manifest, const std::string& content);

// While set, the layer that StreamingLayerTest.cpp pushes below streaming fails every query of an
// open file's information, as the Win32 layer's query does when another thread writes into the
// file meanwhile.
inline std::atomic<bool> g_failHandleInfo{false};

class StreamingFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Error::SetRecords(nullptr);
        ASSERT_TRUE(File::GetWorkingDirectory(m_saved, sizeof(m_saved)));
    }

    void TearDown() override {
        g_failHandleInfo.store(false);
        Streaming::Shutdown();
        Streaming::SetRangeFetcher(nullptr);
        Streaming::SetBackgroundClock(nullptr, nullptr);
        Streaming::GetHttpTransportDefaults() = Streaming::HttpTransportDefaults();
        Halvorix::Streaming::EnableBackgroundDownload(true, true);
        (void)File::SetWorkingDirectory(m_saved);
    }

    // Writes the manifest info into the folder and starts streaming on it.
    bool Start(const std::string& manifest) {
        const std::string path = m_folder.Join("Game.mfil");
        WriteHostFile(path, manifest);
        return InitializeStreaming(path.c_str(), nullptr, nullptr, m_folder.Path().c_str(), false);
    }

    TestSupport::TempFolder& folder() { return m_folder; }

private:
    TestSupport::TempFolder m_folder;
    char m_saved[File::kAbsolutePathCapacity] = {};
};

}  // namespace StreamingTest
