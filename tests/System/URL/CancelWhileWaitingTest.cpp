// A request cancelled while the engine waits on the server ends at once, not at its time-out:
// while the headers are awaited, and while the next block of a body is.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "System/URL/UrlProbe.h"
#include "System/URL/UrlServerFixture.h"

namespace {

using Halvorix::URL::kStatusCancelled;

// Tells the test how often the engine has asked whether to go on, and after how many blocks.
class AskedProbe : public TestSupport::UrlProbe {
public:
    bool IsCancelled() override {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            ++m_asked;
            m_askedAfter = m_blocks;
        }
        m_changed.notify_all();
        return UrlProbe::IsCancelled();
    }
    bool OnData(const unsigned char* data, uint32_t count) override {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            ++m_blocks;
        }
        return UrlProbe::OnData(data, count);
    }
    // Until the engine has asked twice since the blocks arrived (so it asks while it waits), at
    // most 20 s.
    bool WaitAskedWhileWaiting(int blocks) {
        std::unique_lock<std::mutex> hold(m_lock);
        int firstAsk = -1;
        return m_changed.wait_for(hold, std::chrono::seconds(20), [&] {
            if (m_blocks < blocks)
                return false;
            if (firstAsk < 0 && m_askedAfter == blocks)
                firstAsk = m_asked;
            return firstAsk >= 0 && m_asked > firstAsk;
        });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_asked = 0;
    int m_askedAfter = -1;
    int m_blocks = 0;
};

class CancelWhileWaiting : public TestSupport::UrlServerTest {};

TEST_F(CancelWhileWaiting, ACancelEndsTheRequestAtOnceWhateverItWaitsFor) {
    if (!StartScripted())
        return;
    const struct {
        const char* name;
        const char* path;
        int blocksFirst;
        uint32_t httpStatus;
    } rows[] = {{"the headers", "/stall-headers", 0, 0}, {"the next block", "/stall-body", 1, 200}};
    for (const auto& row : rows)
        for (const bool whereTheyArrive : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (whereTheyArrive ? ", blocks where they arrive" : ""));
            AskedProbe probe;  // the default time-out of a minute
            probe.whereTheyArrive = whereTheyArrive;
            ASSERT_TRUE(DownloadURL(scripted().Url(row.path).c_str(), &probe));
            ASSERT_TRUE(probe.WaitAskedWhileWaiting(row.blocksFirst)) << "the engine asks while it waits";
            probe.cancel = true;
            ASSERT_TRUE(probe.Wait(20000)) << "the request ended long before its time-out";
            EXPECT_EQ(probe.status, kStatusCancelled);
            EXPECT_EQ(probe.httpStatus, row.httpStatus);
            EXPECT_EQ(probe.completions, 1);
        }
}

}  // namespace
