// A repack-like pipeline: read jobs on a pool of one thread, transform jobs on a pool of several,
// check jobs on a pool of one thread, driven by polling Process. Its results must equal those
// of the same steps done in a plain loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "TestJobs.h"

namespace {

using namespace JobsTest;

constexpr int kBuffers = 1000;
// The tags only choose the pool a job runs on. They must differ from one another, or two kinds of
// job would share a pool.
constexpr uint32_t kRead = JobType("read");
constexpr uint32_t kTransform = JobType("dcmp");
constexpr uint32_t kCheck = JobType("writ");

class Bytes : public JobData {
public:
    std::vector<uint8_t> bytes;
};

// The three steps, shared by the pipeline and the plain loop.
std::vector<uint8_t> ReadBuffer(int index) {
    // Sizes run from 16 to 112 bytes, so neighbouring buffers differ in length as well as content.
    std::vector<uint8_t> bytes(size_t(16 + index % 97));
    // The seed depends on the index alone, so the pipeline and the plain loop get the same bytes
    // on whatever thread this runs. Overflow wraps, as unsigned arithmetic does.
    uint32_t state = uint32_t(index) * 2654435761u + 1;
    for (uint8_t& byte : bytes) {
        state = state * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after a short
        // period.
        byte = uint8_t(state >> 24);
    }
    return bytes;
}

void Transform(std::vector<uint8_t>& bytes) {
    uint8_t carry = 0x5A;
    for (uint8_t& byte : bytes) {
        // Rotates left by three bits and mixes in the previous result, so each byte depends on
        // those before it. With the first carry, 0x81 gives 0x40C, then 0x456 after the XOR, and
        // the cast keeps 0x56.
        byte = uint8_t(((byte << 3) | (byte >> 5)) ^ carry);
        carry = byte;
    }
    std::reverse(bytes.begin(), bytes.end());
}

uint32_t Check(const std::vector<uint8_t>& bytes) {
    uint32_t hash = 2166136261u;
    for (uint8_t byte : bytes) {
        // The multiplication after each byte makes the result depend on the order of the bytes,
        // not just on their values.
        hash = (hash ^ byte) * 16777619u;
    }
    return hash ^ uint32_t(bytes.size());
}

class ReadJob : public Job {
public:
    // With no inputs the job is ready from the start, so these jobs set the pipeline going.
    explicit ReadJob(int index) : Job(0), m_index(index) {}
    bool Run() override {
        Bytes* data = new Bytes;
        data->bytes = ReadBuffer(m_index);
        SetOutput(data);
        return true;
    }
    uint32_t GetJobType() const override { return kRead; }

private:
    int m_index;
};

class TransformJob : public Job {
public:
    TransformJob() : Job(1) {}
    bool Run() override {
        // The cast is unchecked: whatever feeds slot 0 must put out a Bytes block, as ReadJob
        // does.
        Bytes* input = static_cast<Bytes*>(GetInput(0));
        Bytes* output = new Bytes;
        // Works on a copy, so the input block stays as the read job made it.
        output->bytes = input->bytes;
        Transform(output->bytes);
        SetOutput(output);
        return true;
    }
    uint32_t GetJobType() const override { return kTransform; }
};

class CheckJob : public Job {
public:
    CheckJob(std::vector<uint32_t>& results, int index) : Job(1), m_results(results), m_index(index) {}
    bool Run() override {
        // Each job writes its own element of a vector that already has its full size, so the jobs
        // need no lock. The vector must outlive the jobs and must not be resized while they run.
        m_results[size_t(m_index)] = Check(static_cast<Bytes*>(GetInput(0))->bytes);
        return true;
    }
    uint32_t GetJobType() const override { return kCheck; }

private:
    std::vector<uint32_t>& m_results;
    int m_index;
};

TEST(PipelineTest, ThreePoolPipelineMatchesAPlainLoop) {
    std::vector<uint32_t> expected(kBuffers);
    for (int i = 0; i < kBuffers; ++i) {
        std::vector<uint8_t> bytes = ReadBuffer(i);
        Transform(bytes);
        expected[size_t(i)] = Check(bytes);
    }

    std::vector<uint32_t> results(kBuffers, 0);
    {
        JobController controller;
        // The standard lets hardware_concurrency return 0 when the number is unknown.
        const uint32_t cores = std::max(std::thread::hardware_concurrency(), 1u);
        const int32_t readPool = controller.AddWorkerPool(1);
        // Leaves two cores for the other pools but never goes below two workers: 8 cores give 6,
        // and 1 to 4 cores give 2. With two or more, transforms can overlap and finish out of
        // order.
        const int32_t computePool = controller.AddWorkerPool(std::max(cores > 2 ? cores - 2 : 1, 2u));
        const int32_t writePool = controller.AddWorkerPool(1);
        controller.SetPoolForJobType(kRead, readPool);
        controller.SetPoolForJobType(kTransform, computePool);
        controller.SetPoolForJobType(kCheck, writePool);

        JobGraph graph;
        for (int i = 0; i < kBuffers; ++i) {
            int32_t read = graph.AddJob(new ReadJob(i));
            int32_t transform = graph.AddJob(new TransformJob);
            int32_t check = graph.AddJob(new CheckJob(results, i));
            ASSERT_TRUE(graph.AddDependency(read, transform, 0));
            ASSERT_TRUE(graph.AddDependency(transform, check, 0));
        }
        ASSERT_TRUE(controller.Submit(graph));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Process has to be called again and again until it reports that nothing is busy. The
        // deadline turns a pipeline that never finishes into a failed assertion.
        while (controller.Process()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        for (int32_t index = 0; index < graph.GetJobCount(); ++index) {
            EXPECT_TRUE(graph.GetJob(index)->Succeeded()) << index;
        }
    }
    // A check job that never ran would leave its element at 0, which the success flags alone would
    // not reveal, as they start out true.
    EXPECT_EQ(results, expected);
}

}  // namespace
