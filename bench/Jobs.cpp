// Empty jobs through the job controller beside the same work on a plain std::thread work queue
// (a mutex, a condition variable and a deque of functions): throughput with a batch of jobs in
// flight, and the latency of one job from submission until its completion is seen.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Support/BenchMain.h"
#include "System/Jobs/JobController.h"

namespace {

using namespace Halvorix::Jobs;

constexpr int kBatch = 10000;

// Run returns at once, so the timings show the cost of allocating a job, handing it over and
// finishing it.
class EmptyJob : public Job {
public:
    EmptyJob() : Job(0) {}
    bool Run() override { return true; }
    uint32_t GetJobType() const override { return JobType("cmpr"); }
};

// The workers share m_tasks and m_stop, both touched only under m_lock. Tasks are taken in the
// order they were pushed, but with several workers they may finish in another.
class PlainQueue {
public:
    explicit PlainQueue(int threads) {
        for (int i = 0; i < threads; ++i) {
            m_threads.emplace_back([this] { Work(); });
        }
    }
    // Tasks still queued are run before the threads end, because a worker leaves only once the
    // queue is empty. The flag is set under the lock so that a worker about to sleep cannot miss
    // it, and all are woken because each has to see it.
    ~PlainQueue() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        for (std::thread& thread : m_threads) {
            thread.join();
        }
    }

    void Push(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_tasks.push_back(std::move(task));
        }
        // One new task needs one worker. Waking it after the lock is released spares it from
        // blocking on that lock straight away.
        m_wake.notify_one();
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(m_lock);
                // The condition is checked before sleeping and after each wake-up, which covers
                // tasks pushed while no worker was waiting as well as spurious wake-ups.
                m_wake.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
                // An empty queue here means m_stop is set. With m_stop set and three tasks left,
                // workers go on taking them.
                if (m_tasks.empty()) {
                    return;
                }
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            // Run outside the lock, so other workers and Push can go on meanwhile. A task must not
            // throw, as an exception leaving the thread ends the program.
            task();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

// Counts finished tasks; the submitting thread waits for a number of them.
class Completion {
public:
    void Done() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            ++m_done;
        }
        m_changed.notify_one();
    }
    // Subtracts the count instead of clearing it, so further completions carry over: with 5 done,
    // waiting for 3 leaves 2. It is meant for a single waiter, as Done wakes only one.
    void WaitFor(long count) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return m_done >= count; });
        m_done -= count;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    long m_done = 0;
};

// The argument is the number of workers. The pool is set up before the loop, so its creation is
// not timed, while both submitting the batch and calling Process until it returns false are.
void ControllerThroughput(benchmark::State& state) {
    JobController controller;
    controller.AddWorkerPool(uint32_t(state.range(0)));
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            controller.SubmitJob(new EmptyJob);
        }
        while (controller.Process()) {
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void PlainQueueThroughput(benchmark::State& state) {
    PlainQueue queue(int(state.range(0)));
    Completion completion;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            queue.Push([&completion] { completion.Done(); });
        }
        completion.WaitFor(kBatch);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void ControllerLatency(benchmark::State& state) {
    JobController controller;
    controller.AddWorkerPool(1);
    for (auto _ : state) {
        controller.SubmitJob(new EmptyJob);
        while (controller.Process()) {
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// One task at a time, so each iteration includes waking the worker and then waking this thread
// again.
void PlainQueueLatency(benchmark::State& state) {
    PlainQueue queue(1);
    Completion completion;
    for (auto _ : state) {
        queue.Push([&completion] { completion.Done(); });
        completion.WaitFor(1);
    }
    state.SetItemsProcessed(state.iterations());
}

// Real time is used because the tasks run on other threads, which the main thread's CPU time would
// leave out. Arg(1) and Arg(4) are the worker counts.
BENCHMARK(ControllerThroughput)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PlainQueueThroughput)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ControllerLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainQueueLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
