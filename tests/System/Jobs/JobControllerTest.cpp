/*
 * Runs the job controller on real pool threads and checks who runs what, in which order, and what
 * is left afterwards. Jobs are submitted singly or as a graph that feeds outputs into numbered
 * input slots, and the test thread then drives them by calling Process. Small factories make jobs
 * that produce, increment, record or hold back a number, so the value at the end shows whether the
 * data took the right path. A Gate keeps workers inside a job while the test inspects the queues.
 * The fixture destroys the controller before it looks for leaks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "TestJobs.h"

namespace {

using namespace JobsTest;

constexpr uint32_t kTypeA = JobType("aaaa");
constexpr uint32_t kTypeB = JobType("bbbb");
// Neither this type nor kTypeA is ever given to SetPoolForJobType here, so both fall to pool 0.
// Only kTypeB is mapped.
constexpr uint32_t kUnmapped = JobType("zzzz");

// Holds jobs back until opened.
struct Gate {
    // The difference between entered and left is the number of threads held inside. Jobs keep a
    // reference to the gate, so it must outlive their runs.
    std::atomic<bool> open{false};
    std::atomic<int> entered{0};
    std::atomic<int> left{0};

    bool Pass() {
        ++entered;
        // Nothing closes the gate again, so once it is open later jobs go straight through.
        while (!open.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++left;
        return true;
    }
};

// With no input slots the job is ready as soon as it is submitted. The value is copied into the
// body, so it may outlive the caller's variable.
RefPtr<FunctionJob> Producer(int value, uint32_t type = kTypeA) {
    return new FunctionJob(0, type, [value](FunctionJob& job) {
        job.SetOutput(new CountedData(value));
        return true;
    });
}

// Adds one to its input.
RefPtr<FunctionJob> Increment(uint32_t type = kTypeA) {
    return new FunctionJob(1, type, [](FunctionJob& job) {
        job.SetOutput(new CountedData(ValueOf(job.GetInput(0)) + 1));
        return true;
    });
}

// Keeps the value of its input.
RefPtr<FunctionJob> Sink(std::atomic<int>& seen, uint32_t type = kTypeA) {
    // Sets no output, which is fine at the end of a chain where no other job waits for one. The
    // body writes through a reference, so the variable must live until the job is done.
    return new FunctionJob(1, type, [&seen](FunctionJob& job) {
        seen = ValueOf(job.GetInput(0));
        return true;
    });
}

RefPtr<FunctionJob> Gated(Gate& gate, uint32_t type = kTypeA, uint32_t inputs = 0) {
    return new FunctionJob(inputs, type, [&gate](FunctionJob& job) {
        gate.Pass();
        job.SetOutput(new CountedData(1));
        return true;
    });
}

// A graph of the jobs, each feeding the next one's slot 0.
void Chain(JobGraph& graph, std::initializer_list<RefPtr<FunctionJob>> jobs) {
    // -1 means there is no earlier job yet, so the first one gets no dependency.
    int32_t previous = -1;
    for (const RefPtr<FunctionJob>& job : jobs) {
        int32_t index = graph.AddJob(job.Get());
        if (previous >= 0) {
            // A failure here leaves just this helper: the test is marked as failed, but its caller
            // goes on.
            ASSERT_TRUE(graph.AddDependency(previous, index, 0));
        }
        previous = index;
    }
}

class JobControllerTest : public testing::Test {
protected:
    void TearDown() override {
        // The controller may still hold jobs, so it goes first. The test body has returned by now,
        // and its own references and graphs are gone too.
        m_controller.reset();
        EXPECT_TRUE(m_leaks.Clean()) << "jobs or data left alive";
    }

    JobController& Controller() { return *m_controller; }

    // Members are built in order of declaration, so the leak check exists before the controller
    // and outlives it.
    LeakCheck m_leaks;
    std::unique_ptr<JobController> m_controller = std::make_unique<JobController>();
};

TEST_F(JobControllerTest, ChainPassesEachOutputToTheNextJob) {
    Controller().AddWorkerPool(2);
    std::atomic<int> seen{0};
    RefPtr<FunctionJob> first = Producer(40);
    JobGraph graph;
    Chain(graph, {first, Increment(), Increment(), Sink(seen)});
    ASSERT_TRUE(Controller().Submit(graph));
    ASSERT_TRUE(RunUntilIdle(Controller()));
    // 40 from the producer plus one from each of the two increments.
    EXPECT_EQ(seen.load(), 42);
    EXPECT_FALSE(first->GetOutput()) << "the producer's reference goes with the hand-off";
}

TEST_F(JobControllerTest, FailureTravelsDownTheChainWithoutRunningIt) {
    Controller().AddWorkerPool(2);
    // No job in this test yields -99, so finding it unchanged at the end proves that the sink did
    // not run.
    std::atomic<int> seen{-99};
    const struct {
        const char* what;
        FunctionJob::Body body;
    } failures[] = {
        {"the first job fails", [](FunctionJob&) { return false; }},
        {"the first job succeeds without output", [](FunctionJob&) { return true; }},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.what);
        RefPtr<FunctionJob> first = new FunctionJob(0, kTypeA, failure.body);
        RefPtr<FunctionJob> middle = Increment();
        RefPtr<FunctionJob> last = Sink(seen);
        JobGraph graph;
        Chain(graph, {first, middle, last});
        ASSERT_TRUE(Controller().Submit(graph));
        ASSERT_TRUE(RunUntilIdle(Controller()));
        EXPECT_EQ(first->runs.load(), 1) << failure.what;
        for (FunctionJob* job : {middle.Get(), last.Get()}) {
            EXPECT_EQ(job->runs.load(), 0) << failure.what;
            EXPECT_FALSE(job->Succeeded()) << failure.what;
            EXPECT_TRUE(job->IsAborted()) << failure.what;
            // The failed input still fills its slot, as a data block with the value -1, rather
            // than leaving the job waiting for ever.
            ASSERT_NE(job->GetInput(0), nullptr) << failure.what;
            EXPECT_EQ(ValueOf(job->GetInput(0)), -1) << "an empty block marks the failure";
        }
    }
    EXPECT_EQ(seen.load(), -99);
}

TEST_F(JobControllerTest, ConsumerWithTwoSlotsIsQueuedOnlyAfterTheSecondOutput) {
    Controller().AddWorkerPool(2);
    Gate gate;
    std::atomic<int> sum{0};
    RefPtr<FunctionJob> fast = Producer(5);
    RefPtr<FunctionJob> slow = Gated(gate);
    RefPtr<FunctionJob> both = new FunctionJob(2, kTypeA, [&sum](FunctionJob& job) {
        sum = ValueOf(job.GetInput(0)) + ValueOf(job.GetInput(1));
        return true;
    });
    JobGraph graph;
    graph.AddJob(fast.Get());
    graph.AddJob(slow.Get());
    graph.AddJob(both.Get());
    // The links are crossed on purpose: the fast job fills slot 1 while slot 0 stays empty, so
    // readiness can't be judged by the first slot or the latest arrival.
    ASSERT_TRUE(graph.AddDependency(0, 2, 1));
    ASSERT_TRUE(graph.AddDependency(1, 2, 0));
    ASSERT_TRUE(Controller().Submit(graph));

    ASSERT_TRUE(WaitUntil([&] {
        Controller().Process();
        return both->GetInput(1) != nullptr;
    }));
    // Further polls give the controller a chance to queue the job too early, which the two checks
    // below would reveal.
    for (int i = 0; i < 5; ++i) {
        Controller().Process();
    }
    EXPECT_EQ(both->runs.load(), 0);
    EXPECT_EQ(Controller().GetPendingJobCount(0), 0u);

    gate.open = true;
    ASSERT_TRUE(RunUntilIdle(Controller()));
    EXPECT_EQ(both->runs.load(), 1);
    // 5 from the fast job and 1 from the gated one.
    EXPECT_EQ(sum.load(), 6);
}

TEST_F(JobControllerTest, JobTypesGoToTheirPoolsAndUnmappedOnesToPoolZero) {
    ASSERT_EQ(Controller().AddWorkerPool(1), 0);
    ASSERT_EQ(Controller().AddWorkerPool(1), 1);
    Controller().SetPoolForJobType(kTypeB, 1);
    Gate gate;
    RefPtr<FunctionJob> blocker = Gated(gate, kTypeB);
    RefPtr<FunctionJob> waiting = Producer(1, kTypeB);
    RefPtr<FunctionJob> unmapped = Producer(2, kUnmapped);
    RefPtr<FunctionJob> mappedToZero = Producer(3, kTypeA);
    ASSERT_TRUE(Controller().SubmitJob(blocker.Get()));
    // The blocker must be inside its body before the others are submitted, or pool 1's thread
    // might not yet be occupied.
    ASSERT_TRUE(WaitUntil([&] {
        Controller().Process();
        return gate.entered.load() == 1;
    }));
    for (FunctionJob* job : {waiting.Get(), unmapped.Get(), mappedToZero.Get()}) {
        ASSERT_TRUE(Controller().SubmitJob(job));
    }
    // Pool 1's only thread is held, so whatever still runs went to pool 0.
    ASSERT_TRUE(WaitUntil([&] {
        Controller().Process();
        return unmapped->runs.load() == 1 && mappedToZero->runs.load() == 1;
    }));
    EXPECT_EQ(waiting->runs.load(), 0);
    EXPECT_EQ(Controller().GetPendingJobCount(1), 1u);
    // Asking for the count of a pool that doesn't exist gives 0 and is not an error, unlike
    // sending a job to one.
    EXPECT_EQ(Controller().GetPendingJobCount(7), 0u);
    gate.open = true;
    ASSERT_TRUE(RunUntilIdle(Controller()));
    EXPECT_EQ(waiting->runs.load(), 1);
}

TEST_F(JobControllerTest, InlineJobRunsOnTheThreadThatCallsProcess) {
    Controller().AddWorkerPool(1);
    std::atomic<int> seen{0};
    RefPtr<FunctionJob> first = Producer(1);
    RefPtr<FunctionJob> inlined = Increment();
    inlined->SetRunInline(true);
    RefPtr<FunctionJob> last = Sink(seen);
    JobGraph graph;
    Chain(graph, {first, inlined, last});
    ASSERT_TRUE(Controller().Submit(graph));
    ASSERT_TRUE(RunUntilIdle(Controller()));
    // The thread is recorded by the job itself, so it is read after the controller has gone idle.
    EXPECT_EQ(inlined->thread, std::this_thread::get_id());
    EXPECT_NE(first->thread, std::this_thread::get_id());
    EXPECT_NE(last->thread, std::this_thread::get_id());
    EXPECT_EQ(seen.load(), 2);
}

// The owner polls only now and then (the install thread builds items meanwhile): a pool's
// thread must not sit idle while its queue holds work.
TEST_F(JobControllerTest, AThreadGoesOnWithItsQueueWithoutTheOwnersNextPoll) {
    Controller().AddWorkerPool(1);
    Gate gate;
    RefPtr<FunctionJob> first = Gated(gate);
    std::vector<RefPtr<FunctionJob>> queued;
    ASSERT_TRUE(Controller().SubmitJob(first.Get()));
    for (int i = 0; i < 50; ++i) {
        queued.push_back(Producer(i));
        ASSERT_TRUE(Controller().SubmitJob(queued.back().Get()));
    }
    Controller().Process();  // the one poll: it starts the first job
    ASSERT_TRUE(WaitUntil([&] { return gate.entered.load() == 1; }));
    gate.open = true;
    // Unlike the other waits, this one doesn't call Process. The 50 jobs can finish only if the
    // pool's thread takes them from the queue by itself.
    EXPECT_TRUE(WaitUntil([&] {
        for (auto& job : queued) {
            if (job->runs.load() != 1) {
                return false;
            }
        }
        return true;
    })) << "queued jobs waited for the owner";
    // The owner still has to poll to collect the finished jobs.
    ASSERT_TRUE(RunUntilIdle(Controller()));
}

// A job that runs inline belongs to the owner's thread (the patch setup job reads the install
// state there): a pool thread that finishes the job before it leaves it in the queue.
TEST_F(JobControllerTest, APoolThreadNeverTakesAnInlineJobFromTheQueue) {
    Controller().AddWorkerPool(1);
    Gate gate;
    RefPtr<FunctionJob> first = Gated(gate);
    RefPtr<FunctionJob> inlined = Producer(1);
    inlined->SetRunInline(true);
    RefPtr<FunctionJob> after = Producer(2);
    ASSERT_TRUE(Controller().SubmitJob(first.Get()));
    ASSERT_TRUE(Controller().SubmitJob(inlined.Get()));
    // This job is queued behind the inline one, to show that work after an inline job still
    // reaches the pool.
    ASSERT_TRUE(Controller().SubmitJob(after.Get()));
    Controller().Process();
    ASSERT_TRUE(WaitUntil([&] { return gate.entered.load() == 1; }));
    gate.open = true;
    // The pool's one task stays with its thread until that thread has looked at the queue, so
    // the owner can run the inline job only afterwards.
    ASSERT_TRUE(RunUntilIdle(Controller()));
    EXPECT_EQ(inlined->thread, std::this_thread::get_id());
    EXPECT_EQ(after->runs.load(), 1);
    EXPECT_NE(after->thread, std::this_thread::get_id());
}

TEST_F(JobControllerTest, RejectedGraphQueuesNothing) {
    Controller().AddWorkerPool(1);
    struct Case {
        const char* what;
        std::function<void(JobGraph&, RefPtr<FunctionJob>&)> build;
    };
    const Case cases[] = {
        {"a slot neither preset nor linked",
         [](JobGraph& g, RefPtr<FunctionJob>& producer) {
             producer = Producer(1);
             g.AddJob(producer.Get());
             // Two slots but one link: slot 1 would stay empty for ever, so the graph must be
             // refused.
             g.AddJob(new FunctionJob(2, kTypeA));
             EXPECT_TRUE(g.AddDependency(0, 1, 0));
         }},
        {"a cycle",
         [](JobGraph& g, RefPtr<FunctionJob>& producer) {
             producer = Producer(1);
             g.AddJob(producer.Get());
             g.AddJob(new FunctionJob(2, kTypeA));
             g.AddJob(new FunctionJob(1, kTypeA));
             EXPECT_TRUE(g.AddDependency(0, 1, 0));
             EXPECT_TRUE(g.AddDependency(1, 2, 0));
             // This closes the loop between jobs 1 and 2 and also fills the last open slot, so the
             // cycle is the sole reason for refusal.
             EXPECT_TRUE(g.AddDependency(2, 1, 1));
         }},
    };
    for (const Case& c : cases) {
        JobGraph graph;
        RefPtr<FunctionJob> producer;
        c.build(graph, producer);
        EXPECT_FALSE(Controller().Submit(graph)) << c.what;
        EXPECT_EQ(Controller().GetPendingJobCount(0), 0u) << c.what;
        EXPECT_FALSE(Controller().Process()) << c.what;
        EXPECT_EQ(producer->runs.load(), 0) << c.what;
        // The whole graph has to be checked before the first link is made. Otherwise the producer,
        // which the test still holds, would point at a consumer from a refused graph.
        EXPECT_EQ(producer->GetConsumer(), nullptr) << "nothing is linked: " << c.what;
    }
}

TEST_F(JobControllerTest, GraphOfOneJobRuns) {
    Controller().AddWorkerPool(1);
    RefPtr<FunctionJob> alone = Producer(1);
    JobGraph graph;
    graph.AddJob(alone.Get());
    ASSERT_TRUE(Controller().Submit(graph));
    ASSERT_TRUE(RunUntilIdle(Controller()));
    EXPECT_EQ(alone->runs.load(), 1);
}

TEST_F(JobControllerTest, PoolAskedForNoThreadsStillRunsItsJobs) {
    // A count of 0 must not leave a pool that accepts jobs and never runs them. The test doesn't
    // care which thread does the work.
    Controller().AddWorkerPool(0);
    RefPtr<FunctionJob> job = Producer(1);
    ASSERT_TRUE(Controller().SubmitJob(job.Get()));
    ASSERT_TRUE(RunUntilIdle(Controller()));
    EXPECT_EQ(job->runs.load(), 1);
}

TEST_F(JobControllerTest, SubmitJobRefusesAJobThatIsNotReady) {
    Controller().AddWorkerPool(1);
    // Its one input slot is empty, and outside a graph nothing would fill it. A null job is
    // refused in the same way.
    EXPECT_FALSE(Controller().SubmitJob(new FunctionJob(1, kTypeA)));
    EXPECT_FALSE(Controller().SubmitJob(RefPtr<Job>()));
    EXPECT_EQ(Controller().GetPendingJobCount(0), 0u);
}

TEST_F(JobControllerTest, IdleStatesReportNotBusy) {
    EXPECT_FALSE(Controller().Process()) << "no pools";
    WorkerPool pool(1);
    EXPECT_FALSE(pool.Pump());
    Controller().AddWorkerPool(1);
    EXPECT_FALSE(Controller().Process());
}

TEST_F(JobControllerTest, AbortWaitsForRunningJobsAndDropsQueuedOnes) {
    Controller().AddWorkerPool(2);
    Gate gate;
    // As many gated jobs as threads, so the three producers have to stay in the queue.
    std::vector<RefPtr<FunctionJob>> running = {Gated(gate), Gated(gate)};
    std::vector<RefPtr<FunctionJob>> queued = {Producer(1), Producer(2), Producer(3)};
    for (auto& job : running) {
        ASSERT_TRUE(Controller().SubmitJob(job.Get()));
    }
    for (auto& job : queued) {
        ASSERT_TRUE(Controller().SubmitJob(job.Get()));
    }
    ASSERT_TRUE(WaitUntil([&] {
        Controller().Process();
        return gate.entered.load() == 2;
    }));
    EXPECT_EQ(Controller().GetPendingJobCount(0), 3u);

    // Abort blocks this thread until the running jobs are done, so another thread has to open the
    // gate. The delay gives Abort time to start waiting.
    std::thread opener([&gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gate.open = true;
    });
    Controller().Abort();
    EXPECT_EQ(gate.left.load(), 2) << "Abort returned while a job still ran";
    // The thread uses the gate by reference and must end before the gate goes out of scope.
    opener.join();

    EXPECT_EQ(Controller().GetPendingJobCount(0), 0u);
    EXPECT_FALSE(Controller().Process());
    for (auto& job : queued) {
        EXPECT_EQ(job->runs.load(), 0);
    }
}

TEST_F(JobControllerTest, AfterAbortJobsWaitUntilThePoolsAreReused) {
    Controller().AddWorkerPool(1);
    Controller().Abort();
    RefPtr<FunctionJob> job = Producer(1);
    ASSERT_TRUE(Controller().SubmitJob(job.Get()));
    EXPECT_EQ(Controller().GetPendingJobCount(0), 1u);
    // Submitting still works after an abort, but the job just waits. About 20 ms of polling gives
    // a pool that wrongly went on time to run it.
    for (int i = 0; i < 20; ++i) {
        Controller().Process();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(job->runs.load(), 0);

    Controller().ReusePools();
    ASSERT_TRUE(RunUntilIdle(Controller()));
    EXPECT_EQ(job->runs.load(), 1);
}

TEST_F(JobControllerTest, AbortedWorkDoesNotResumeAfterReusePools) {
    constexpr int kChains = 4;
    // One thread for each chain, so a single Process call can start all the producers.
    Controller().AddWorkerPool(kChains);
    std::atomic<int> finished{0};
    std::vector<RefPtr<FunctionJob>> consumers;
    JobGraph graph;
    for (int i = 0; i < kChains; ++i) {
        int32_t producer = graph.AddJob(new FunctionJob(0, kTypeA, [&finished](FunctionJob& job) {
            job.SetOutput(new CountedData(1));
            ++finished;
            return true;
        }));
        consumers.push_back(Increment());
        int32_t consumer = graph.AddJob(consumers.back().Get());
        ASSERT_TRUE(graph.AddDependency(producer, consumer, 0));
    }
    ASSERT_TRUE(Controller().Submit(graph));
    Controller().Process();  // hands every producer to a thread
    ASSERT_TRUE(WaitUntil([&] { return finished.load() == kChains; }));
    // The counter rises inside the body, before the job has returned, so the threads get a moment
    // to hand their finished jobs back.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the done queue

    Controller().Abort();
    Controller().ReusePools();
    ASSERT_TRUE(RunUntilIdle(Controller()));
    for (auto& consumer : consumers) {
        // The producers did deliver output before the abort, yet it must not be passed on once the
        // pools run again.
        EXPECT_EQ(consumer->runs.load(), 0);
    }
}

TEST_F(JobControllerTest, DestroyingTheControllerWithWorkInFlightFreesEverything) {
    Controller().AddWorkerPool(2);
    JobGraph graph;
    for (int i = 0; i < 8; ++i) {
        // Eight slow jobs on two threads mean that some are running and others still queued when
        // the controller is destroyed.
        auto slow = new FunctionJob(0, kTypeA, [](FunctionJob& job) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            job.SetOutput(new CountedData(1));
            return true;
        });
        int32_t producer = graph.AddJob(slow);
        int32_t consumer = graph.AddJob(Increment().Get());
        EXPECT_TRUE(graph.AddDependency(producer, consumer, 0));
    }
    ASSERT_TRUE(Controller().Submit(graph));
    Controller().Process();
    m_controller.reset();  // the graph still holds every job; TearDown checks after it is gone
}

TEST_F(JobControllerTest, PoolNumberOutsideThePoolsStopsTheProgram) {
    // This style starts the test program afresh for the child process instead of relying on a bare
    // fork, which would carry over just the calling thread.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Pool 0 is the only one, so 3 is out of range. The block runs in the child, and either the
    // mapping or the submission may be what stops it, as long as the message names the pool.
    EXPECT_DEATH(
        {
            JobController controller;
            controller.AddWorkerPool(1);
            controller.SetPoolForJobType(kTypeB, 3);
            controller.SubmitJob(new FunctionJob(0, kTypeB));
        },
        "no worker pool 3");
}

}  // namespace
