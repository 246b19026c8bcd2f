/*
 * Gives the log tests a repeatable world: a fixed clock, computer name and temporary folder, and a
 * spy in the file stack that records handles opened for writing. SetUp stops the log and time
 * systems before it swaps the clock, and clears the spy's records after that; TearDown stops them
 * again before the fake clock goes. File calls may come from the test or from the log's writer
 * thread, so the spy's list is used under its mutex.
 */
#include "LogFixture.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/System/Machine.h"
#include "Platform/File/Path.h"
#include "Platform/System/Time.h"
#include "Support/FileLayer.h"
#include "System/Log/Log.h"
#include "System/Time/Time.h"

namespace LogTest {
namespace {

// 10000000 / 1000 gives 10000 counts, so Advance(15) moves the counter by 150000.
constexpr int64_t kCountsPerMillisecond = kCounterFrequency / 1000;

}  // namespace

// The static layer functions reach their records through this one object. It is created and pushed
// once and is not deleted, as nothing here takes the layer off the stack again.
SpyLayer& SpyLayer::Instance() {
    static SpyLayer* spy = [] {
        auto* created = new SpyLayer;
        TestSupport::PushFileLayer({{File::kOpOpen, &SpyLayer::Open}, {File::kOpClose, &SpyLayer::Close}});
        return created;
    }();
    return *spy;
}

bool SpyLayer::Open(File::Layer* layer, File::OpParams* params) {
    // The lower layer runs first: the record needs the handle it yields, and a failed open must
    // leave no record.
    const bool opened = layer->below->ops[File::kOpOpen](layer->below, params);
    if (opened && (params->openFlags & File::kOpenWrite)) {
        SpyLayer& spy = Instance();
        std::lock_guard<std::mutex> hold(spy.m_lock);
        spy.m_opened.push_back({params->path ? params->path : "", params->handle, false});
    }
    return opened;
}

bool SpyLayer::Close(File::Layer* layer, File::OpParams* params) {
    {
        // The record is marked before the handle is really closed. Afterwards another thread could
        // be given the same handle value, and its new record would be marked instead. The block
        // drops the lock before the call below.
        SpyLayer& spy = Instance();
        std::lock_guard<std::mutex> hold(spy.m_lock);
        for (Opened& opened : spy.m_opened) {
            if (opened.handle == params->handle && !opened.closed)
                opened.closed = true;
        }
    }
    return layer->below->ops[File::kOpClose](layer->below, params);
}

void SpyLayer::Reset() {
    // A handle still open here loses its record, so its later close is not counted.
    std::lock_guard<std::mutex> hold(m_lock);
    m_opened.clear();
}

// Matches any part of the path, folders included, and counts opens, not files: a file opened twice
// gives 2.
int SpyLayer::OpenCount(const std::string& pathPart) {
    std::lock_guard<std::mutex> hold(m_lock);
    int count = 0;
    for (const Opened& opened : m_opened)
        count += opened.path.find(pathPart) != std::string::npos;
    return count;
}

int SpyLayer::CloseCount(const std::string& pathPart) {
    std::lock_guard<std::mutex> hold(m_lock);
    int count = 0;
    for (const Opened& opened : m_opened)
        count += opened.closed && opened.path.find(pathPart) != std::string::npos;
    return count;
}

int SpyLayer::OpenHandles() {
    std::lock_guard<std::mutex> hold(m_lock);
    int count = 0;
    for (const Opened& opened : m_opened)
        count += !opened.closed;
    return count;
}

void RestartLogWithMachineClock() {
    Log::Shutdown();
    Time::Shutdown();
    Platform::RemoveFakeClock();
    Log::Detail::AllowRestart();
}

void LogFixture::SetUp() {
    SpyLayer::Instance();
    Log::Shutdown();
    Time::Shutdown();
    Platform::FakeClock clock;
    clock.tickCount = 1000;
    clock.counter = 50000 * kCountsPerMillisecond;
    clock.frequency = kCounterFrequency;
    clock.fileTime = kStartFileTime;
    Platform::InstallFakeClock(clock);
    Platform::SetComputerName("LOGHOST");
    Log::Detail::AllowRestart();
    // The shutdown above can close files of an earlier test, so the records are cleared after it.
    SpyLayer::Instance().Reset();

    std::string folder = Platform::ToUtf8(Platform::HostToWindowsPath(m_temp.Path()));
    for (char& character : folder) {
        if (character == '\\')
            character = '/';
    }
    m_windowsFolder = folder + "/";
    // Channels 1 to 3 start with copies of channel 0's folder, not with a reference to it.
    for (int channel = 0; channel <= 3; ++channel)
        Log::SetChannelOption(channel, Log::kOptionBaseFolder, m_windowsFolder.c_str());
}

void LogFixture::TearDown() {
    RestartLogWithMachineClock();
    Platform::SetComputerName(nullptr);
}

void LogFixture::Advance(int64_t milliseconds) {
    LARGE_INTEGER counter;
    // Adds to the current count, so successive calls add up and time stands still between them.
    QueryPerformanceCounter(&counter);
    Platform::SetFakeCounter(counter.QuadPart + milliseconds * kCountsPerMillisecond);
}

std::string LogFixture::Read(const std::string& name) const {
    // Binary mode keeps line ends as written. A missing file reads like an empty one; Exists tells
    // them apart.
    std::ifstream file(m_temp.Join(name), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool LogFixture::Exists(const std::string& name) const {
    return std::filesystem::exists(m_temp.Join(name));
}

void LogFixture::Remove(const std::string& name) const {
    std::filesystem::remove(m_temp.Join(name));
}

bool LogFixture::WaitForClose(const std::string& pathPart, int closes) {
    // The deadline needs the real clock, since the fake one moves only when told to. The closes
    // are a total since the last Reset.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (SpyLayer::Instance().CloseCount(pathPart) < closes) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

const char* LogFixture::StartupHeaderText() {
    // Depends on kStartFileTime and on the name set in SetUp; the fraction .1234567 is cut to four
    // digits.
    return "\n#-----------------------------------------------------------\n"
           "# System started at 2024-03-05 07:08:09.1234\n"
           "# system: LOGHOST\n"
           "#-----------------------------------------------------------\n";
}

std::string LogFixture::DateHeaderText(const char* date) {
    return std::string("\n#-----------------------------------------------------------\n# ") + date +
           "\n# system: LOGHOST\n#-----------------------------------------------------------\n";
}

}  // namespace LogTest
