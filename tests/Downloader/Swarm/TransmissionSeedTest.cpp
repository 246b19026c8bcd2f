// The tests' transmission-cli seed is started again when it ends before it seeds, as the real
// program does by itself when its status poll falls in the pause before its first check of the
// data. A stand-in first on PATH ends its first runs at once and then hands over to the real one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Downloader/Swarm/RealClients.h"
#include "Support/TempFolder.h"
#include "System/URL/HttpServers.h"

namespace {

struct EarlyEnds {
    int ends;    // runs that end before they seed
    bool seeds;  // whether Start ends seeding
    int runs;    // runs of the program in all
};

class TransmissionSeedRestarts : public ::testing::TestWithParam<EarlyEnds> {
protected:
    void SetUp() override {
        const std::string real = TestSupport::FindProgram("transmission-cli");
        if (real.empty() || !RealClients::HaveTool("mktorrent")) {
            EXPECT_EQ(std::getenv("CI"), nullptr) << "transmission-cli and mktorrent are needed";
            GTEST_SKIP();
        }
        ASSERT_FALSE(RealClients::MakeTorrent(m_folder.Path(), 7).empty());
        const std::string bin = m_folder.Join("bin");
        ASSERT_EQ(std::system(("mkdir -p '" + bin + "'").c_str()), 0);
        std::ofstream(bin + "/transmission-cli") << R"sh(#!/bin/sh
here=$(dirname "$0")
runs=$(cat "$here/runs" 2>/dev/null || echo 0)
echo $((runs + 1)) >"$here/runs"
if [ "$runs" -lt "$(cat "$here/ends")" ]; then
  echo 'stand-in: Pausing; Queued for verification; Removing torrent'
  exit 0
fi
exec "$(cat "$here/real")" "$@"
)sh";
        std::ofstream(bin + "/ends") << GetParam().ends;
        std::ofstream(bin + "/real") << real;
        ASSERT_EQ(std::system(("chmod +x '" + bin + "/transmission-cli'").c_str()), 0);
        setenv("PATH", (bin + ":" + m_path).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", m_path.c_str(), 1); }

    std::string Runs() const { return m_folder.Join("bin/runs"); }

    TestSupport::TempFolder m_folder;
    const std::string m_path = std::getenv("PATH") ? std::getenv("PATH") : "";
};

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST_P(TransmissionSeedRestarts, StartsAgainUntilItSeedsThreeTimesAtMost) {
    const EarlyEnds expected = GetParam();
    RealClients::TransmissionSeed seed;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(seed.Start(m_folder.Join("seed"), m_folder.Join("t.torrent"), m_folder.Join("data"),
                         TestSupport::FreeLoopbackPort()),
              expected.seeds)
        << seed.Log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(RealClients::ReadAll(Runs()), std::to_string(expected.runs) + "\n");
    // Every attempt's log is kept.
    const std::string log = seed.Log();
    EXPECT_EQ(Count(log, "stand-in: Pausing"), size_t(expected.ends)) << log;
    EXPECT_EQ(Count(log, "started again"), size_t(expected.runs - 1)) << log;
    EXPECT_EQ(log.find("Seeding") != std::string::npos, expected.seeds) << log;
}

INSTANTIATE_TEST_SUITE_P(Runs, TransmissionSeedRestarts,
                         ::testing::Values(EarlyEnds{0, true, 1}, EarlyEnds{1, true, 2}, EarlyEnds{3, true, 4},
                                           EarlyEnds{4, false, 4}),
                         [](const ::testing::TestParamInfo<EarlyEnds>& info) {
                             return "EndingEarly" + std::to_string(info.param.ends) + "Times";
                         });

}  // namespace
