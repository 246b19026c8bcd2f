#pragma once
// The scripted patch server of the launcher's tests (Update/patch_reply_server.py) on a loopback
// port: it answers each version report by the rules given, and keeps every report it received.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "System/URL/HttpServers.h"

namespace LauncherTests {

class PatchServer {
public:
    bool Start(const std::string& folder, std::string& error) {
        m_log = folder + "/reports.log";
        m_rules = folder + "/rules.txt";
        return TestSupport::StartPortFileScript(m_process, {HX_PATCH_REPLY_SERVER, folder + "/port", m_log, m_rules},
                                                folder + "/port", m_port, error);
    }
    int Port() const { return m_port; }
    // The realm list line that sends the launcher here.
    std::string RealmList() const { return "SET patchlist \"127.0.0.1:" + std::to_string(m_port) + "/patch\"\n"; }
    void SetRules(const std::string& rules) const {
        std::ofstream(m_rules + ".tmp", std::ios::binary) << rules;
        (void)std::rename((m_rules + ".tmp").c_str(), m_rules.c_str());
    }
    std::vector<std::string> Reports() const {
        std::vector<std::string> lines;
        std::ifstream in(m_log, std::ios::binary);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    TestSupport::ChildProcess m_process;
    std::string m_log;
    std::string m_rules;
    int m_port = 0;
};

}  // namespace LauncherTests
