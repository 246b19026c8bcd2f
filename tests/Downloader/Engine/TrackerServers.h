#pragma once
// Trackers on loopback for the engine's tests: Debian's opentracker, which accepts only the info
// hashes it is told, and the scripted tracker beside this file for the replies a real tracker
// will not give on demand. Each ends with its object.
#include <string>
#include <vector>

#include "System/URL/HttpServers.h"

namespace TestSupport {

class Opentracker {
public:
    ~Opentracker();

    // Serves the info hashes (40 hexadecimal digits each) from folder, which must outlive it, on
    // the port (0: one found free) of the local address.
    bool Start(const std::string& folder, const std::vector<std::string>& infoHashes, std::string& error, int port = 0,
               const std::string& address = "127.0.0.1");
    std::string AnnounceUrl() const;

private:
    // It drops root for another user, so it is ended by its process id.
    void Kill();

    int m_port = 0;
    std::string m_address;
    std::string m_pidFile;
    ChildProcess m_process;
};

class ScriptedTracker {
public:
    bool Start(const std::string& folder, std::string& error);
    // The announce URL whose path picks the reply (listed in scripted_tracker.py).
    std::string Url(const std::string& path) const;
    int Port() const { return m_port; }

private:
    int m_port = 0;
    ChildProcess m_process;
};

// Fails under CI (CI=true), else skips the test.
void Unavailable(const std::string& why);

}  // namespace TestSupport
