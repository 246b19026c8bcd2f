#pragma once
// The patch notes page at the launcher's built-in address: nginx on loopback answers for the
// publisher's host, as the machine's proxy (LoopbackWeb), from a folder of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "LoopbackWeb.h"
#include "Shared/Version/VersionFixtures.h"
#include "System/URL/HttpServers.h"

namespace MainWindowTests {

class NotesServer {
public:
    // Starts nginx and points the proxy at it. Without nginx the test is skipped (under CI it
    // fails): the caller returns when IsSkipped() or HasFatalFailure() then holds.
    void Start(const std::string& folder) {
        std::string error;
        if (!m_nginx.Start(folder, false, error)) {
            if (VersionFixtures::UnderCI())
                FAIL() << error;
            GTEST_SKIP() << error;
        }
        LauncherTests::LoopbackWeb::Through("127.0.0.1:" + std::to_string(m_nginx.Port()));
        m_pages = m_nginx.Files() + "/kelmspire2";
        ASSERT_EQ(std::system(("mkdir -p '" + m_pages + "'").c_str()), 0);
        Copy("banner.jpg", "banner.jpg");
        Copy("bullet.png", "bullet.png");
    }
    // The notes page is there, or the server answers 404.
    void Serve(bool page) {
        (void)std::remove((m_pages + "/patchnotes").c_str());
        if (page)
            Copy("Notes.html", "patchnotes");
    }

private:
    void Copy(const char* name, const char* as) const {
        const char* data = std::getenv("HX_TEST_DATA");
        std::ifstream in(std::string(data ? data : "tests/data") + "/Installer/notes/" + name, std::ios::binary);
        std::ofstream(m_pages + "/" + as, std::ios::binary) << in.rdbuf();
    }

    TestSupport::NginxServer m_nginx;
    std::string m_pages;
};

}  // namespace MainWindowTests
