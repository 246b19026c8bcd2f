#pragma once
// Jobs and data for the tests: they count how many of them are alive, so a test can see that
// everything was freed, and a job's work is a function given at construction.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "System/Jobs/JobController.h"

namespace JobsTest {

using namespace Halvorix::Jobs;

inline std::atomic<int> g_liveData{0};
inline std::atomic<int> g_liveJobs{0};

class CountedData : public JobData {
public:
    explicit CountedData(int value = 0) : value(value) { ++g_liveData; }
    ~CountedData() override { --g_liveData; }
    int value;
};

inline int ValueOf(JobData* data) {
    auto* counted = dynamic_cast<CountedData*>(data);
    return counted ? counted->value : -1;
}

class FunctionJob : public Job {
public:
    using Body = std::function<bool(FunctionJob&)>;

    FunctionJob(uint32_t inputCount, uint32_t type, Body body = nullptr)
        : Job(inputCount), m_type(type), m_body(std::move(body)) {
        ++g_liveJobs;
    }
    ~FunctionJob() override { --g_liveJobs; }

    bool Run() override {
        ++runs;
        thread = std::this_thread::get_id();
        return m_body ? m_body(*this) : true;
    }
    uint32_t GetJobType() const override { return m_type; }

    std::atomic<int> runs{0};
    std::thread::id thread;

private:
    uint32_t m_type;
    Body m_body;
};

// Polls the condition every millisecond; false if it is still not met after the limit.
inline bool WaitUntil(const std::function<bool()>& condition, int milliseconds = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Calls Process until nothing is busy; false if that takes longer than the limit.
inline bool RunUntilIdle(JobController& controller, int milliseconds = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (controller.Process()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Counts every test job and data block that was made and checks at the end that all are gone.
class LeakCheck {
public:
    LeakCheck() : m_data(g_liveData.load()), m_jobs(g_liveJobs.load()) {}
    bool Clean() const { return g_liveData.load() == m_data && g_liveJobs.load() == m_jobs; }

private:
    int m_data;
    int m_jobs;
};

}  // namespace JobsTest
