// Streaming over HTTP from nginx on loopback, from plain files, from files with a digest after
// every block and from numbered part files; and from servers that misbehave (ignore Range, send
// wrong digests, stall, close mid-body), whose bytes never reach the storage.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "StreamingFixture.h"
#include "System/Hash/Hash.h"
#include "System/URL/HttpServers.h"

using namespace StreamingTest;

namespace {

constexpr uint32_t kBlock = 16384;
constexpr size_t kSize = 9 * kBlock + 1234;

// The server layout with the MD5 of every M-byte block after it as 32 hexadecimal digits.
std::string WithDigests(const std::string& content, size_t m, bool corrupt) {
    std::string out;
    for (size_t at = 0; at < content.size(); at += m) {
        const std::string block = content.substr(at, m);
        uint8_t digest[Hash::kMD5DigestSize];
        Hash::MD5(block.size(), block.data(), digest);
        if (corrupt)
            digest[0] ^= 1;
        char hex[33];
        for (size_t i = 0; i < sizeof(digest); ++i)
            std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
        out += block + std::string(hex, 32);
    }
    return out;
}

class BadServer {
public:
    bool Start(const std::string& folder, const std::string& files, std::string& error) {
        const std::string python = TestSupport::FindProgram("python3");
        if (python.empty()) {
            error = "python3 is not installed";
            return false;
        }
        const std::string portFile = folder + "/bad.port";
        if (!m_process.Start(python, {HX_BAD_SERVER, "serve", portFile, files})) {
            error = "the bad server could not be started";
            return false;
        }
        for (int i = 0; i < 1000 && m_process.Running(); ++i) {
            std::ifstream in(portFile);
            if (in >> m_port && m_port > 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        error = "the bad server did not start";
        return false;
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    int m_port = 0;
    TestSupport::ChildProcess m_process;
};

class HttpStreamingTest : public StreamingFixture {
protected:
    void SetUp() override {
        StreamingFixture::SetUp();
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(name);
        std::string error;
        if (!m_nginx.Start(folder().Join("nginx"), false, error) ||
            !m_bad.Start(folder().Path(), m_nginx.Files(), error)) {
            const char* ci = std::getenv("CI");
            if (ci && std::strcmp(ci, "true") == 0) {
                FAIL() << error;
            }
            GTEST_SKIP() << error;
        }
        m_content = Pattern(kSize, 11);
        WriteHostFile(m_nginx.Files() + "/game.dat", m_content);
        const std::string digests = WithDigests(m_content, kBlock, false);
        std::filesystem::create_directories(m_nginx.Files() + "/md5");
        std::filesystem::create_directories(m_nginx.Files() + "/corrupt");
        std::filesystem::create_directories(m_nginx.Files() + "/parts");
        WriteHostFile(m_nginx.Files() + "/md5/game.dat", digests);
        WriteHostFile(m_nginx.Files() + "/corrupt/game.dat", WithDigests(m_content, kBlock, true));
        const size_t part = 2 * (kBlock + 32);
        for (size_t n = 0; n * part < digests.size(); ++n)
            WriteHostFile(m_nginx.Files() + "/parts/game.dat." + std::to_string(n), digests.substr(n * part, part));
        m_local = folder().Join("game.dat");
        Streaming::GetHttpTransportDefaults().timeoutMs = 500;
    }

    static std::string Server(const std::string& name, const std::string& location, int usage) {
        return "server=" + name + "\nlocation=" + location + "\nmaxretry=1\ncandeactivate=1\ntimeslotid=" + name +
               "\ntimeslot=" + name + "\nstarttime=0:00\nendtime=0:00\nusage=" + std::to_string(usage) + "\n";
    }
    static std::string File(const char* transport) {
        std::string text = "file=game.dat\nsize=" + std::to_string(kSize) + "\nfileversion=1\n";
        if (transport)
            text += "transportitem=t\ntransport=t\nmd5size=16384\nsplitsize=" + std::string(transport) + "\n";
        return text;
    }

    // Every block the ".part" file lists holds the original bytes.
    void ExpectStoredBlocksRight() {
        Streaming::Shutdown();
        const std::string part = ReadHostFile(m_local + ".part");
        const size_t blocks = (kSize + kBlock - 1) / kBlock;
        ASSERT_GE(part.size(), 52 + 20 * blocks);
        for (size_t i = 0; i < blocks; ++i) {
            uint32_t state = 0;
            uint64_t offset = 0;
            std::memcpy(&state, part.data() + 52 + 20 * i, 4);
            std::memcpy(&offset, part.data() + 52 + 20 * i + 4, 8);
            const size_t length = std::min<size_t>(kBlock, kSize - i * kBlock);
            if (state != 0) {
                EXPECT_EQ(part.compare(offset, length, m_content, i * kBlock, length), 0) << "block " << i;
            }
        }
    }

    TestSupport::NginxServer m_nginx;
    BadServer m_bad;
    std::string m_content;
    std::string m_local;
};

TEST_F(HttpStreamingTest, ReadsEveryLayoutByteForByte) {
    struct Layout {
        const char* name;
        const char* folder;
        const char* split;  // null: no transport item
    };
    for (const Layout& layout : {Layout{"plain", "/", nullptr}, Layout{"per-block MD5", "/md5/", "0"},
                                 Layout{"numbered parts", "/parts/", "32768"}}) {
        SCOPED_TRACE(layout.name);
        (void)std::remove((m_local + ".part").c_str());
        ASSERT_TRUE(Start(Server("web", m_nginx.Url(layout.folder), 100) + File(layout.split)));
        std::string read;
        ASSERT_TRUE(ReadStreamed(m_local, kSize, read, 20000));
        EXPECT_TRUE(read == m_content);
        std::string status;
        Halvorix::Streaming::GetStatusText(status);
        EXPECT_NE(status.find(",web,"), std::string::npos) << status;
        ExpectStoredBlocksRight();
    }
}

// The bad server is asked first (its usage is a hundred times the good one's); reads either
// fail or give the original bytes, and in the end everything comes from the good server.
TEST_F(HttpStreamingTest, BadServersNeverPutWrongBytesOnDisk) {
    struct Bad {
        const char* name;
        std::string location;
        const char* split;
        std::string good;
    };
    const Bad cases[] = {
        {"ignores Range", m_bad.Url("/ignore-range/"), nullptr, m_nginx.Url("/")},
        {"answers another range", m_bad.Url("/shifted-range/"), nullptr, m_nginx.Url("/")},
        {"answers a range without Content-Range", m_bad.Url("/no-content-range/"), nullptr, m_nginx.Url("/")},
        {"wrong MD5", m_nginx.Url("/corrupt/"), "0", m_nginx.Url("/md5/")},
        {"stalls", m_bad.Url("/stall/"), nullptr, m_nginx.Url("/")},
        {"closes mid-body", m_bad.Url("/cut/"), nullptr, m_nginx.Url("/")},
        {"drips a byte at a time", m_bad.Url("/drip/"), nullptr, m_nginx.Url("/")},
    };
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.name);
        (void)std::remove((m_local + ".part").c_str());
        ASSERT_TRUE(Start(Server("bad", bad.location, 10000) + Server("good", bad.good, 1) + File(bad.split)));
        File::Handle handle = nullptr;
        ASSERT_TRUE(File::Open(m_local.c_str(), File::kOpenReadExisting, handle));
        std::string buffer(kBlock, '\0');
        for (size_t block = 0; block * kBlock < kSize; ++block) {
            const uint32_t length = uint32_t(std::min<size_t>(kBlock, kSize - block * kBlock));
            bool read = false;
            for (int attempt = 0; attempt < 4 && !read; ++attempt) {
                uint32_t count = length;
                read = File::ReadFromOffset(handle, buffer.data(), int64_t(block * kBlock), count, 0);
                if (read) {
                    EXPECT_EQ(count, length);
                    EXPECT_EQ(buffer.compare(0, length, m_content, block * kBlock, length), 0) << "block " << block;
                }
            }
            EXPECT_TRUE(read) << "block " << block << " never came from the good server";
        }
        ASSERT_TRUE(File::Close(handle));
        std::string status;
        Halvorix::Streaming::GetStatusText(status);
        EXPECT_NE(status.find(",bad,"), std::string::npos) << "the bad server was asked: " << status;
        ExpectStoredBlocksRight();
    }
}

// A child killed at every storage write while it streams numbered parts from nginx.
TEST_F(HttpStreamingTest, KilledWhileStreamingFromNginxResumes) {
    KillAtEveryWrite(folder().Path(), Server("web", m_nginx.Url("/parts/"), 100) + File("32768"), m_content);
}

// With only a server that ignores Range, nothing is stored and the read fails.
TEST_F(HttpStreamingTest, OnlyABadServerFailsTheRead) {
    ASSERT_TRUE(Start(Server("bad", m_bad.Url("/ignore-range/"), 100) + File(nullptr)));
    std::string read;
    EXPECT_FALSE(ReadStreamed(m_local, kSize, read));
    std::string status;
    Halvorix::Streaming::GetStatusText(status);
    EXPECT_NE(status.find(",bad,"), std::string::npos) << status;
    ExpectStoredBlocksRight();
}

// The manifest itself over HTTP: read, and a file:// server in it refused.
TEST_F(HttpStreamingTest, ManifestOverHttp) {
    WriteHostFile(m_nginx.Files() + "/Game.mfil",
                  "server=evil\nlocation=file:///etc/\n" + Server("web", m_nginx.Url("/"), 100) + File(nullptr));
    ASSERT_TRUE(
        InitializeStreaming(m_nginx.Url("/Game.mfil").c_str(), nullptr, nullptr, folder().Path().c_str(), false));
    EXPECT_TRUE(Halvorix::Streaming::GetStreamingState().servers["evil"].location.empty());
    std::string read;
    ASSERT_TRUE(ReadStreamed(m_local, kSize, read));
    EXPECT_TRUE(read == m_content);
}

// A server that sends a manifest without end, or drips it a byte at a time, would take the
// memory or hold the start for ever: the one without end is refused at the limit, try after
// try; the dripped one's try ends when a window brings less than a block, and the next try
// reads it.
TEST_F(HttpStreamingTest, AManifestWithoutEndIsRefusedAndADrippedOneIsAskedAgain) {
    WriteHostFile(m_nginx.Files() + "/Game.mfil", Server("web", m_nginx.Url("/"), 100) + File(nullptr));
    EXPECT_FALSE(
        InitializeStreaming(m_bad.Url("/endless/Game.mfil").c_str(), nullptr, nullptr, folder().Path().c_str(), false));
    EXPECT_TRUE(HasErrorRecord("Streaming - manifest longer than 67108864 bytes"));

    Streaming::Shutdown();
    Halvorix::Streaming::DestroyStreamingState();
    Error::SetRecords(nullptr);
    ASSERT_TRUE(InitializeStreaming(m_bad.Url("/drip-once/Game.mfil").c_str(), nullptr, nullptr,
                                    folder().Path().c_str(), false));
    EXPECT_EQ(ReadHostFile(m_nginx.Files() + "/Game.mfil.requests"), "request\nrequest\n");
    std::string read;
    ASSERT_TRUE(ReadStreamed(m_local, kSize, read));
    EXPECT_TRUE(read == m_content);
}

// A hostile manifest over HTTP aims streaming at a file outside the root by each route a URL is
// made of: a server without a location with a server path or a file name that is a file:// URL,
// or a file:// location in another case. Each is refused with an error record, nothing of the
// outside file reaches the install folder or the ".part" file, and the genuine server named in
// the same manifest still serves its file.
TEST_F(HttpStreamingTest, AHostileManifestOverHttpReachesNoLocalFile) {
    TestSupport::TempFolder outside;
    const std::string secret = Pattern(kSize, 77);
    WriteHostFile(outside.Join("game.dat"), secret);
    WriteHostFile(m_nginx.Files() + "/good.dat", m_content);
    const std::string there = "file://" + outside.Path() + "/";
    const std::string silent = "server=evil\ntimeslotid=evil\ntimeslot=evil\nstarttime=0:00\nendtime=0:00\nusage=100\n";
    const std::string game = "file=game.dat\nsize=" + std::to_string(kSize) + "\nfileversion=1\nvalidserver=evil\n";
    const struct {
        const char* route;
        std::string manifest;
    } rows[] = {
        {"server path", silent + "serverpath=sp\npath=" + there + "\n" + game + "path=sp\n"},
        {"file name", silent + game + "name=" + there + "game.dat\n"},
        {"location in upper case", Server("evil", "FILE://" + outside.Path() + "/", 100) + game},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.route);
        Streaming::Shutdown();
        Halvorix::Streaming::DestroyStreamingState();
        Error::SetRecords(nullptr);
        for (const std::string& name :
             {m_local, m_local + ".part", folder().Join("good.dat"), folder().Join("good.dat.part")})
            (void)std::remove(name.c_str());
        WriteHostFile(m_nginx.Files() + "/Game.mfil", row.manifest + Server("web", m_nginx.Url("/"), 100) +
                                                          "file=good.dat\nsize=" + std::to_string(kSize) + "\n");
        ASSERT_TRUE(
            InitializeStreaming(m_nginx.Url("/Game.mfil").c_str(), nullptr, nullptr, folder().Path().c_str(), false));
        EXPECT_TRUE(HasErrorRecord("refused in a remote manifest"));
        std::string read;
        EXPECT_FALSE(ReadStreamed(m_local, kSize, read) && read == secret);
        std::string good;
        ASSERT_TRUE(ReadStreamed(folder().Join("good.dat"), kSize, good));
        EXPECT_TRUE(good == m_content);
        Streaming::Shutdown();
        for (const std::string& name : {m_local, m_local + ".part"})
            EXPECT_EQ(ReadHostFile(name).find(secret.substr(0, kBlock)), std::string::npos) << name;
    }
}

}  // namespace
