#pragma once
// Each log test starts the log system anew under a fake clock, with channel 0 writing into a
// temporary folder. A spy layer on the file stack records which log files are opened and closed.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Support/TempFolder.h"
#include "System/File/File.h"

namespace LogTest {

// 2024-03-05 07:08:09.1234567 UTC.
constexpr uint64_t kStartFileTime = 133540960891234567ull;
constexpr int64_t kCounterFrequency = 10000000;  // one count per 100 ns

// Opens for writing, and the closes of those handles, that went through the file stack since the
// last Reset (an existence test opens for reading only and is not counted).
class SpyLayer {
public:
    static SpyLayer& Instance();  // pushed on the stack on first use

    void Reset();
    int OpenCount(const std::string& pathPart);   // opens of paths that contain the part
    int CloseCount(const std::string& pathPart);  // closes of handles opened so
    int OpenHandles();                            // opened and not yet closed

private:
    static bool Open(File::Layer* layer, File::OpParams* params);
    static bool Close(File::Layer* layer, File::OpParams* params);

    struct Opened {
        std::string path;
        File::Handle handle;
        bool closed;
    };
    std::mutex m_lock;
    std::vector<Opened> m_opened;
};

class LogFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Moves the fake clock on (the calendar time moves along).
    static void Advance(int64_t milliseconds);
    // The file's bytes; empty when it cannot be read.
    std::string Read(const std::string& name) const;
    bool Exists(const std::string& name) const;
    void Remove(const std::string& name) const;
    // The temporary folder as a Windows path, with '/' separators and a trailing '/'.
    const std::string& Folder() const { return m_windowsFolder; }
    const std::string& HostFolder() const { return m_temp.Path(); }

    // Waits (up to several seconds) until the writer thread has closed a file of the path part.
    static bool WaitForClose(const std::string& pathPart, int closes);

    static const char* StartupHeaderText();  // as written for the fake start time
    static std::string DateHeaderText(const char* date);

private:
    TestSupport::TempFolder m_temp;
    std::string m_windowsFolder;
};

// Stops the log system and puts the machine's clocks back.
void RestartLogWithMachineClock();

}  // namespace LogTest
