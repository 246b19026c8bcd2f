#pragma once
// The URL tests' fixture: nginx and the scripted server started on demand in a private folder,
// no proxy from the environment unless a test sets one. Without nginx or python3 a test skips,
// except under CI (CI=true), where it fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "Support/TempFolder.h"
#include "System/URL/HttpServers.h"

namespace TestSupport {

class UrlServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"}) {
            unsetenv(name);
        }
    }

    // False (the test skipped or failed) when the server cannot run here.
    bool StartNginx(bool https = false) {
        std::string error;
        if (!m_nginx.Start(m_folder.Join("nginx"), https, error)) {
            Unavailable(error);
            return false;
        }
        return true;
    }

    bool StartScripted() {
        std::string error;
        if (!m_scripted.Start(m_folder.Path(), error)) {
            Unavailable(error);
            return false;
        }
        return true;
    }

    // A file in nginx's folder; its URL is nginx().Url("/" + name).
    std::string MakeFile(const std::string& name, size_t size) {
        std::string content(size, '\0');
        uint32_t state = uint32_t(size) * 2654435761u + 1;
        for (char& c : content) {
            state = state * 1103515245u + 12345u;
            c = char(state >> 24);
        }
        std::ofstream(m_nginx.Files() + "/" + name, std::ios::binary) << content;
        return content;
    }

    NginxServer& nginx() { return m_nginx; }
    ScriptedServer& scripted() { return m_scripted; }
    TempFolder& folder() { return m_folder; }

    // Skips the test, or fails it under CI.
    static void Unavailable(const std::string& why) {
        const char* ci = std::getenv("CI");
        if (ci && std::strcmp(ci, "true") == 0) {
            ADD_FAILURE() << why;
        } else {
            GTEST_SKIP() << why;
        }
    }

private:
    TempFolder m_folder;
    NginxServer m_nginx;
    ScriptedServer m_scripted;
};

}  // namespace TestSupport
