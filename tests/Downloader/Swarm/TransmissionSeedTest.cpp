// The tests' transmission-cli seed is started again whenever it ends before it is stopped, as the
// real program does by itself when its status poll falls in the pause around its first check of
// the data, however often that happens. A stand-in first on PATH ends its first runs at once and
// then seeds, so that the count of runs is the stand-in's and not the real client's timing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "Downloader/Swarm/RealClients.h"
#include "Support/TempFolder.h"

namespace {

struct EarlyEnds {
    int ends;  // runs that end before they seed; -1: every run
};

class TransmissionSeedRestarts : public ::testing::TestWithParam<EarlyEnds> {
protected:
    void SetUp() override {
        const std::string bin = m_folder.Join("bin");
        ASSERT_EQ(std::system(("mkdir -p '" + bin + "'").c_str()), 0);
        std::ofstream(bin + "/transmission-cli") << R"sh(#!/bin/sh
here=$(dirname "$0")
runs=$(cat "$here/runs" 2>/dev/null || echo 0)
echo $((runs + 1)) >"$here/runs"
ends=$(cat "$here/ends")
if [ "$ends" -lt 0 ] || [ "$runs" -lt "$ends" ]; then
  echo 'stand-in: Pausing; Queued for verification; Removing torrent'
  exit 0
fi
echo 'Seeding, uploading to 0 of 0 peer(s), 0 kB/s [0.00]'
exec sleep 300
)sh";
        std::ofstream(bin + "/ends") << GetParam().ends;
        ASSERT_EQ(std::system(("chmod +x '" + bin + "/transmission-cli'").c_str()), 0);
        setenv("PATH", (bin + ":" + m_path).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", m_path.c_str(), 1); }

    int Runs() const { return std::atoi(RealClients::ReadAll(m_folder.Join("bin/runs")).c_str()); }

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

TEST_P(TransmissionSeedRestarts, StartsAgainUntilItSeeds) {
    const int ends = GetParam().ends;
    RealClients::TransmissionSeed seed;
    const bool seeds = ends >= 0;
    EXPECT_EQ(seed.Start(m_folder.Join("seed"), m_folder.Join("t.torrent"), m_folder.Join("data"), 6881, 0,
                         std::chrono::seconds(seeds ? 60 : 3)),
              seeds)
        << seed.Log();
    const std::string log = seed.Log();
    if (seeds) {
        EXPECT_EQ(Runs(), ends + 1);
        EXPECT_EQ(Count(log, "stand-in: Pausing"), size_t(ends)) << log;
        EXPECT_EQ(Count(log, "started again"), size_t(ends)) << log;
        EXPECT_EQ(Count(log, "Seeding"), 1u) << log;
    } else {
        // Still started again at the end, every run's log kept.
        EXPECT_GT(Runs(), 3);
        EXPECT_GE(Count(log, "stand-in: Pausing"), size_t(Runs() - 1)) << log;
        EXPECT_EQ(log.find("Seeding"), std::string::npos) << log;
    }
    // Stopped, the runner ends its client with it: no run starts after.
    seed.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int stopped = Runs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Runs(), stopped);
}

INSTANTIATE_TEST_SUITE_P(Runs, TransmissionSeedRestarts,
                         ::testing::Values(EarlyEnds{0}, EarlyEnds{1}, EarlyEnds{6}, EarlyEnds{-1}),
                         [](const ::testing::TestParamInfo<EarlyEnds>& info) {
                             return info.param.ends < 0 ? std::string("EndingEveryTime")
                                                        : "EndingEarly" + std::to_string(info.param.ends) + "Times";
                         });

}  // namespace
