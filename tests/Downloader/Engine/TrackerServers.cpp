/*
 * Starts tracker processes on loopback and reports success only once they can be reached.
 * Opentracker::Start launches the tracker through a guard script that is handed a pid file, then
 * polls until the process named there listens on the port; Kill later ends the tracker through
 * that same file. The URLs are built from the port stored by Start, so they are usable only after
 * it returned true.
 */
#include "Downloader/Engine/TrackerServers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace TestSupport {
namespace {

// For each attempt, not the whole start: five attempts on free ports may take up to 50 seconds.
constexpr auto kStartLimit = std::chrono::seconds(10);

}  // namespace

bool Opentracker::Start(const std::string& folder, const std::vector<std::string>& infoHashes, std::string& error,
                        int port, const std::string& address) {
    m_address = address;
    const std::string program = FindProgram("opentracker");
    if (program.empty()) {
        error = "opentracker is not installed";
        return false;
    }
    std::filesystem::create_directories(folder);
    // It drops to an unprivileged user and reads its list inside the folder it changes into.
    std::filesystem::permissions(folder, std::filesystem::perms::all & ~std::filesystem::perms::others_write &
                                             ~std::filesystem::perms::group_write);
    {
        // The inner block closes the stream, so the whole list is on disk before the tracker reads
        // it.
        std::ofstream list(folder + "/whitelist.txt");
        for (const std::string& hash : infoHashes) {
            list << hash << "\n";
        }
    }
    // A port found free may be taken before the tracker binds it: then another, unless one was given.
    for (int attempt = 0; attempt < (port ? 1 : 5); ++attempt) {
        m_port = port ? port : FreeLoopbackPort();
        const std::string portText = std::to_string(m_port);
        m_pidFile = folder + "/opentracker.pid";
        // A pid left by an earlier attempt must not be polled as the new tracker's.
        std::remove(m_pidFile.c_str());
        if (!m_process.Start(FindProgram("python3"),
                             {HX_SCRIPTED_TRACKER, "guard", m_pidFile, "--", program, "-i", address, "-p", portText,
                              "-P", portText, "-w", "whitelist.txt", "-d", folder})) {
            error = "opentracker could not be started";
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        // A process that exits early ends the wait at once, so the next port is tried without
        // sitting out the limit.
        while (m_process.Running() && std::chrono::steady_clock::now() < deadline) {
            if (ListensOn(ReadPidFile(m_pidFile), m_port)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Kill();
    }
    error = "opentracker did not start";
    return false;
}

Opentracker::~Opentracker() {
    Kill();
}

void Opentracker::Kill() {
    int pid = 0;
    // Without a readable pid nothing is signalled; zero would make kill hit the caller's whole
    // process group.
    if (!m_pidFile.empty() && (std::ifstream(m_pidFile) >> pid) && pid > 0) {
        (void)std::system(("kill -9 " + std::to_string(pid) + " 2>/dev/null").c_str());  // gone already: fine
    }
    // With the file gone, a repeated Kill, as from the destructor after a failed start, signals no
    // reused pid.
    std::remove(m_pidFile.c_str());
    m_process.Stop();
}

std::string Opentracker::AnnounceUrl() const {
    return "http://" + m_address + ":" + std::to_string(m_port) + "/announce";
}

bool ScriptedTracker::Start(const std::string& folder, std::string& error) {
    const std::string portFile = folder + "/tracker.port";
    return StartPortFileScript(m_process, {HX_SCRIPTED_TRACKER, portFile}, portFile, m_port, error);
}

std::string ScriptedTracker::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void Unavailable(const std::string& why) {
    const char* ci = std::getenv("CI");
    if (ci && std::strcmp(ci, "true") == 0) {
        ADD_FAILURE() << why;
    } else {
        // The skip returns from this function only, so the calling test must return by itself.
        GTEST_SKIP() << why;
    }
}

}  // namespace TestSupport
