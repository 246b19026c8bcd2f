/*
 * Checks single jobs and the graph that joins them, without a controller or worker threads. The
 * job tests fill input slots by hand and watch readiness and the lifetime of the blocks through
 * the live counters of the test types. The graph tests then add jobs, connect them by index,
 * validate the result and link it. AddDependency refuses an edge that is wrong by itself, while
 * Validate finds what shows up only in the whole graph, such as a cycle or an unfed slot.
 */
#include <gtest/gtest.h>

#include "TestJobs.h"

namespace {

using namespace JobsTest;

constexpr uint32_t kTest = JobType("test");

// The job has no body, and no test here runs it, so what counts is its number of inputs.
RefPtr<Job> NewJob(uint32_t inputs) {
    return RefPtr<Job>(new FunctionJob(inputs, kTest));
}

TEST(JobTest, TypeTagsAreMultiCharacterConstants) {
    // The first character lands in the highest byte: 'r' is 0x72, 'e' 0x65, 'a' 0x61 and 'd' 0x64,
    // which gives 0x72656164.
    EXPECT_EQ(JobType("read"), 0x72656164u);
    EXPECT_EQ(JobType("writ"), 0x77726974u);
}

TEST(JobTest, InputCountIsClampedAndAJobWithoutInputsIsReady) {
    RefPtr<Job> six = NewJob(6);
    // A job has four slots at most, 0 to 3, so a request for six is cut to four.
    EXPECT_EQ(six->GetInputCount(), 4u);
    EXPECT_TRUE(NewJob(0)->IsReady());
    // The job has not run, so success is the starting state and says nothing about whether the
    // work was done.
    EXPECT_TRUE(six->Succeeded());
    EXPECT_FALSE(six->IsAborted());
    EXPECT_FALSE(six->RunsInline());
}

TEST(JobTest, ReadyOnlyWhenEverySlotInUseHoldsData) {
    LeakCheck leaks;
    {
        // The job lives in its own block so that it, and the data its slots hold, are gone before
        // the leak check.
        RefPtr<Job> job = NewJob(2);
        job->SetInput(0, new CountedData(1));
        EXPECT_FALSE(job->IsReady());
        job->SetInput(3, new CountedData(2));  // outside the slots in use
        EXPECT_FALSE(job->IsReady());
        job->SetInput(1, new CountedData(3));
        EXPECT_TRUE(job->IsReady());
        job->SetInput(7, new CountedData(4));  // no such slot: ignored, and the block freed
    }
    EXPECT_TRUE(leaks.Clean());
}

TEST(JobTest, SetInputReleasesTheBlockItReplaces) {
    LeakCheck leaks;
    RefPtr<Job> job = NewJob(1);
    job->SetInput(0, new CountedData(1));
    // Counted while the first block is alive. The replacement adds one and frees one, so an equal
    // count shows that the old block went.
    int alive = g_liveData.load();
    job->SetInput(0, new CountedData(2));
    EXPECT_EQ(g_liveData.load(), alive);
    EXPECT_EQ(ValueOf(job->GetInput(0)), 2);
    // Setting the block a slot already holds keeps it alive.
    job->SetInput(0, job->GetInput(0));
    EXPECT_EQ(ValueOf(job->GetInput(0)), 2);
    // The job still owns the block in its slot. Without this release both would count as leaked,
    // since the job otherwise lives to the end of the test.
    job.Release();
    EXPECT_TRUE(leaks.Clean());
}

TEST(JobTest, RefPtrOwnsByCount) {
    LeakCheck leaks;
    RefPtr<JobData> a(new CountedData(5));
    {
        // Inside this block a, b and c share one object, and the move empties b without freeing
        // it. When the inner pointers are gone, a alone must still keep the object alive.
        RefPtr<JobData> b = a;
        RefPtr<JobData> c;
        c = b;
        RefPtr<JobData>& same = c;
        c = same;  // self-assignment keeps the object
        EXPECT_EQ(ValueOf(c.Get()), 5);
        RefPtr<JobData> moved(std::move(b));
        EXPECT_FALSE(b);
    }
    EXPECT_EQ(ValueOf(a.Get()), 5);
    const int alive = g_liveData.load();
    a = new CountedData(6);  // the old object goes
    EXPECT_EQ(g_liveData.load(), alive);
    EXPECT_EQ(ValueOf(a.Get()), 6);
    a.Release();
    EXPECT_FALSE(a);
    EXPECT_TRUE(leaks.Clean());
}

TEST(JobGraphTest, AddJobAndGetJob) {
    JobGraph graph;
    RefPtr<Job> first = NewJob(0);
    EXPECT_EQ(graph.AddJob(first), 0);
    EXPECT_EQ(graph.AddJob(NewJob(1)), 1);
    // An empty pointer gets -1 and takes no index, which is why the count below is 2 after three
    // calls.
    EXPECT_EQ(graph.AddJob(RefPtr<Job>()), -1);
    EXPECT_EQ(graph.GetJobCount(), 2);
    EXPECT_EQ(graph.GetJob(0).Get(), first.Get());
    EXPECT_FALSE(graph.GetJob(-1));
    EXPECT_FALSE(graph.GetJob(2));
}

TEST(JobGraphTest, AddDependencyRefusals) {
    // Jobs: 0 and 1 without inputs, 2 with two inputs (slot 1 preset), 3 with one input.
    const struct {
        const char* what;
        int32_t producer, consumer, slot;
    } refused[] = {
        {"negative producer", -1, 2, 0},
        {"producer past the jobs", 4, 2, 0},
        {"negative consumer", 0, -1, 0},
        {"consumer past the jobs", 0, 4, 0},
        {"negative slot", 0, 2, -1},
        {"slot equal to the consumer's input count", 0, 2, 2},
        {"slot of a job without inputs", 0, 1, 0},
        {"slot holding preset data", 0, 2, 1},
        {"slot already fed by an edge", 1, 2, 0},
        {"producer that already feeds a job", 0, 3, 0},
    };
    JobGraph graph;
    for (uint32_t inputs : {0u, 0u, 2u, 1u}) {
        graph.AddJob(NewJob(inputs));
    }
    graph.GetJob(2)->SetInput(1, new CountedData);
    // This accepted edge sets up the last two rows: slot 0 of job 2 is now fed, and job 0 now has
    // its one consumer.
    ASSERT_TRUE(graph.AddDependency(0, 2, 0));
    for (const auto& row : refused) {
        EXPECT_FALSE(graph.AddDependency(row.producer, row.consumer, row.slot)) << row.what;
    }
    ASSERT_EQ(graph.GetEdges().size(), 1u) << "a refused edge adds nothing";
    // Producer 1 and slot 0 of job 3 both appeared in refused edges. That they connect now shows
    // that a refusal leaves neither of them marked as taken.
    EXPECT_TRUE(graph.AddDependency(1, 3, 0));
}

TEST(JobGraphTest, ValidationRejectsCyclesAndBadlyFedSlots) {
    struct Case {
        const char* what;
        bool valid;
        std::function<void(JobGraph&)> build;
    };
    // Adds one job per number, so a job's position in the list is the index the edges use.
    auto jobs = [](JobGraph& graph, std::initializer_list<uint32_t> inputs) {
        for (uint32_t count : inputs) {
            graph.AddJob(NewJob(count));
        }
    };
    const Case cases[] = {
        {"a chain", true,
         [&](JobGraph& g) {
             jobs(g, {0, 1, 1});
             EXPECT_TRUE(g.AddDependency(0, 1, 0));
             EXPECT_TRUE(g.AddDependency(1, 2, 0));
         }},
        {"two producers into one job", true,
         [&](JobGraph& g) {
             jobs(g, {0, 0, 2});
             EXPECT_TRUE(g.AddDependency(0, 2, 0));
             EXPECT_TRUE(g.AddDependency(1, 2, 1));
         }},
        {"A to B and B to A", false,
         [&](JobGraph& g) {
             // Either edge is fine by itself, so AddDependency takes both and the cycle is left
             // for Validate to find.
             jobs(g, {1, 1});
             EXPECT_TRUE(g.AddDependency(0, 1, 0));
             EXPECT_TRUE(g.AddDependency(1, 0, 0));
         }},
        {"a job feeding itself", false,
         [&](JobGraph& g) {
             jobs(g, {1});
             EXPECT_TRUE(g.AddDependency(0, 0, 0));
         }},
        {"a cycle behind a chain", false,
         [&](JobGraph& g) {
             // Job 0 feeds slot 0 of job 1, and the ring 1, 2, 3, 1 closes through its slot 1.
             // Every slot is fed, so the ring alone makes the graph invalid.
             jobs(g, {0, 2, 1, 1});
             EXPECT_TRUE(g.AddDependency(0, 1, 0));
             EXPECT_TRUE(g.AddDependency(1, 2, 0));
             EXPECT_TRUE(g.AddDependency(2, 3, 0));
             EXPECT_TRUE(g.AddDependency(3, 1, 1));
         }},
        {"a slot neither preset nor fed", false,
         [&](JobGraph& g) {
             // Slot 1 of job 1 stays empty, so that job could never become ready.
             jobs(g, {0, 2});
             EXPECT_TRUE(g.AddDependency(0, 1, 0));
         }},
        {"a slot preset after an edge feeds it", false,
         [&](JobGraph& g) {
             jobs(g, {0, 1});
             // The slot is still empty here, so the edge is accepted. The preset that follows
             // gives the slot two sources.
             EXPECT_TRUE(g.AddDependency(0, 1, 0));
             g.GetJob(1)->SetInput(0, new CountedData);
         }},
        {"preset slots only", true,
         [&](JobGraph& g) {
             jobs(g, {2});
             g.GetJob(0)->SetInput(0, new CountedData);
             g.GetJob(0)->SetInput(1, new CountedData);
         }},
    };
    LeakCheck leaks;
    for (const Case& c : cases) {
        JobGraph graph;
        c.build(graph);
        EXPECT_EQ(graph.Validate(), c.valid) << c.what;
    }
    EXPECT_TRUE(leaks.Clean()) << "cyclic edges are only indexes: nothing is kept alive";
}

TEST(JobGraphTest, LinkTellsEveryProducerItsConsumerAndSlot) {
    JobGraph graph;
    graph.AddJob(NewJob(0));
    graph.AddJob(NewJob(0));
    graph.AddJob(NewJob(2));
    // The edges are crossed on purpose: producer 1 feeds slot 0 and producer 0 feeds slot 1, so
    // mixing up producer index and slot number would show.
    EXPECT_TRUE(graph.AddDependency(1, 2, 0));
    EXPECT_TRUE(graph.AddDependency(0, 2, 1));
    graph.Link();
    EXPECT_EQ(graph.GetJob(0)->GetConsumer(), graph.GetJob(2).Get());
    EXPECT_EQ(graph.GetJob(0)->GetConsumerSlot(), 1u);
    EXPECT_EQ(graph.GetJob(1)->GetConsumerSlot(), 0u);
    // Job 2 feeds nobody, so linking leaves its consumer null.
    EXPECT_EQ(graph.GetJob(2)->GetConsumer(), nullptr);
}

}  // namespace
