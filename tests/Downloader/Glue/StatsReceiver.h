#pragma once
// A stats tracker on loopback (stats_receiver.py) that records the target of every request it
// answers.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "System/URL/HttpServers.h"

namespace TestSupport {

class StatsReceiver {
public:
    // error tells why it failed.
    bool Start(const std::string& folder, const std::string& name, std::string& error) {
        const std::string python = FindProgram("python3");
        m_log = folder + "/" + name + ".log";
        const std::string portFile = folder + "/" + name + ".port";
        m_replyFile = folder + "/" + name + ".reply";
        if (python.empty() || !m_process.Start(python, {HX_STATS_RECEIVER, portFile, m_log, m_replyFile})) {
            error = "python3 or the stats receiver could not be started";
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_process.Running() && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(portFile);
            if (in >> m_port && m_port > 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        error = "the stats receiver did not start";
        return false;
    }

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/announce"; }

    // From now on every request is answered with these bytes.
    void SetReply(const std::string& reply) const {
        const std::string temporary = m_replyFile + ".tmp";
        std::ofstream(temporary, std::ios::binary) << reply;
        (void)std::rename(temporary.c_str(), m_replyFile.c_str());
    }

    // Every request target received so far, in order.
    std::vector<std::string> Requests() const {
        std::vector<std::string> lines;
        std::ifstream in(m_log, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

private:
    ChildProcess m_process;
    std::string m_log;
    std::string m_replyFile;
    int m_port = 0;
};

}  // namespace TestSupport
