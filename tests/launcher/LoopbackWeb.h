#pragma once
// The launcher's built-in web addresses (the patch notes page, help pages) name the publisher's
// hosts. While one of these lives, requests to any host but loopback go through a loopback
// proxy: a port where nothing listens, unless a test names a server of its own. No test reaches
// outside the machine, and a page that cannot be had fails at once.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "System/URL/HttpServers.h"

namespace LauncherTests {

class LoopbackWeb {
public:
    LoopbackWeb() {
        for (const char* name : {"http_proxy", "https_proxy", "no_proxy"}) {
            const char* value = std::getenv(name);
            m_saved.emplace_back(
                name, value ? std::make_pair(true, std::string(value)) : std::make_pair(false, std::string()));
        }
        Through("127.0.0.1:" + std::to_string(TestSupport::FreeLoopbackPort()));
        (void)setenv("no_proxy", "127.0.0.1,localhost", 1);
    }
    ~LoopbackWeb() {
        for (const auto& [name, value] : m_saved) {
            if (value.first)
                (void)setenv(name.c_str(), value.second.c_str(), 1);
            else
                (void)unsetenv(name.c_str());
        }
    }
    LoopbackWeb(const LoopbackWeb&) = delete;
    LoopbackWeb& operator=(const LoopbackWeb&) = delete;

    // Other hosts' requests go to this loopback server ("127.0.0.1:port") from now on.
    static void Through(const std::string& server) {
        (void)setenv("http_proxy", ("http://" + server).c_str(), 1);
        (void)setenv("https_proxy", ("http://" + server).c_str(), 1);
    }

private:
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_saved;
};

}  // namespace LauncherTests
