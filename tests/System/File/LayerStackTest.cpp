// The stack of file layers: dispatch of the front ends, bootstrap, push and resolve, the null and
// throttle layers, and the state after shutdown.
#include <cstring>

#include "FileTestSupport.h"
#include "System/File/File_Win32.h"

using FileTest::SeenBlock;
using FileTest::Spy;
using FileTest::SpyScope;

namespace {

// A layer record of our own over a stub below, for layers tested apart from the process stack.
struct StubBelow {
    // Reports the preset byte count and succeeds without looking at handle or buffer, so the
    // throttle test can pass a block that is zeroed but for its op.
    static bool Read(File::Layer*, File::OpParams* params) {
        params->count = bytesToReport;
        return true;
    }
    static uint32_t bytesToReport;
};
uint32_t StubBelow::bytesToReport = 0;

std::vector<uint32_t> g_sleeps;
Time::Timestamp g_clock = 0;
Time::Timestamp g_readTakes = 0;  // nanoseconds the stub's read "takes"

// Each reading is one stub read later than the one before.
Time::Timestamp FakeNow() {
    // The old value is returned and the clock moved afterwards, so two successive readings differ
    // by exactly g_readTakes; at 0 the clock stands still.
    const Time::Timestamp now = g_clock;
    g_clock += g_readTakes;
    return now;
}

void FakeSleep(uint32_t milliseconds) {
    g_sleeps.push_back(milliseconds);
}

}  // namespace

// Walks the below pointers from the top: spy, Win32 layer, null layer, end. It takes the top layer
// to be the spy, so it has to run before a test that leaves another layer on top, as
// PushCompletesOnlyItsOwnEmptySlots does.
TEST(FileStack, BootstrapMakesWin32OverNull) {
    Spy::Get();
    File::Layer* spy = File::GetTopLayer();
    ASSERT_NE(spy, nullptr);
    File::Layer* win32 = spy->below;
    ASSERT_NE(win32, nullptr);
    EXPECT_EQ(win32->identity, &File_Win32::Template());
    ASSERT_NE(win32->below, nullptr);
    EXPECT_EQ(win32->below->identity, &File::NullLayerTemplate());
    EXPECT_EQ(win32->below->below, nullptr);
    // Copies, not the templates themselves.
    EXPECT_NE(win32, &File_Win32::Template());
    EXPECT_EQ(std::memcmp(win32->ops, File_Win32::Template().ops, sizeof(win32->ops)), 0);
}

// Entry n of seen belongs to entry n of the op list asserted below; its fields show how a front
// end packs its arguments into the parameter block.
TEST(FileStack, SpySeesEachFrontEndsBlock) {
    TestSupport::TempFolder temp;
    const std::string file = temp.Join("f");
    FileTest::WriteHost(file, "0123456789");
    File::Handle handle = nullptr;
    char buffer[16];
    char text[64];
    SpyScope scope;
    ASSERT_TRUE(File::Open(file.c_str(), File::kOpenReadExisting, handle));
    uint32_t count = 4;
    EXPECT_TRUE(File::ReadFromOffset(handle, buffer, 3, count, 77));
    int64_t position = -1;
    EXPECT_TRUE(File::GetPosition(handle, position));
    EXPECT_TRUE(File::SetPosition(handle, 2, 1));
    EXPECT_TRUE(File::Close(handle));
    EXPECT_TRUE(File::CreateDirectory(temp.Join("d").c_str(), true, true));
    EXPECT_TRUE(File::Move(temp.Join("d").c_str(), temp.Join("e").c_str()));
    EXPECT_TRUE(File::GetWorkingDirectory(text, sizeof(text)));
    EXPECT_TRUE(File::SetFileAttributesNormal(file.c_str()));

    const std::vector<SeenBlock>& seen = Spy::Get().Seen();
    // Nine front-end calls make ten blocks, since the recursive directory creation adds a
    // kOpGetKind. A mismatch has to stop the test, because the lines below index up to seen[9].
    ASSERT_EQ(Spy::Get().Ops(),
              (std::vector<uint32_t>{File::kOpOpen, File::kOpReadFromOffset, File::kOpGetPosition, File::kOpSetPosition,
                                     File::kOpClose, File::kOpCreateDirectory, File::kOpGetKind, File::kOpMove,
                                     File::kOpGetWorkingDirectory, File::kOpSetFileInfo}));
    EXPECT_EQ(seen[0].path, file);
    EXPECT_EQ(seen[0].openFlags, File::kOpenReadExisting);
    EXPECT_EQ(seen[0].handle, nullptr);
    EXPECT_EQ(seen[1].handle, handle);
    EXPECT_EQ(seen[1].value, 3);
    EXPECT_EQ(seen[1].count, 4u);
    EXPECT_EQ(seen[1].positionFlags, 77u);
    // Asking for the position travels as a move by 0 with method 1, the same method that
    // SetPosition is given above.
    EXPECT_EQ(seen[2].value, 0);
    EXPECT_EQ(seen[2].moveMethod, 1u);
    EXPECT_EQ(seen[3].value, 2);
    EXPECT_EQ(seen[3].moveMethod, 1u);
    EXPECT_EQ(seen[5].recursive, 1);
    EXPECT_EQ(seen[5].secure, 1);
    // The recursive creation asks the stack whether the parent is there.
    EXPECT_EQ(seen[6].path, FileTest::Backslashed(temp.Path()));
    EXPECT_TRUE(seen[6].hasInfo);
    EXPECT_EQ(seen[7].secondPath, temp.Join("e"));
    EXPECT_EQ(seen[8].textCapacity, sizeof(text));
    // Setting the attributes goes out as kOpSetFileInfo, with the mask naming the attributes as
    // the one thing to change.
    EXPECT_EQ(seen[9].setMask, File::kSetAttributes);
    EXPECT_TRUE(seen[9].hasInfo);
}

TEST(FileStack, FrontEndsKeepOutValuesOnFailure) {
    SpyScope scope;
    // A layer that fails everything after touching the counts.
    Spy::Get().SetTakeover([](File::Layer*, File::OpParams* params, bool& result) {
        // These values sit in the block when the call fails, and none of them may show up in a
        // caller's variable. Returning true means that the spy has answered by itself, so the
        // made-up handles below do not reach a real layer.
        params->count = 1234;
        params->value = 99;
        result = false;
        return true;
    });
    char buffer[8];
    uint32_t count = 8;
    EXPECT_FALSE(File::Read(reinterpret_cast<File::Handle>(1), buffer, count));
    // A failed read reports 0 bytes, neither the 8 asked for nor the 1234 in the block.
    EXPECT_EQ(count, 0u);
    count = 8;
    EXPECT_FALSE(File::ReadFromOffset(reinterpret_cast<File::Handle>(1), buffer, 0, count, 0));
    EXPECT_EQ(count, 0u);
    count = 8;
    EXPECT_FALSE(File::Write(reinterpret_cast<File::Handle>(1), buffer, count));
    // A failed write leaves the caller's count alone, unlike a read, so after a failure it does
    // not tell how much was written.
    EXPECT_EQ(count, 8u);
    EXPECT_FALSE(File::WriteToOffset(reinterpret_cast<File::Handle>(1), buffer, 0, count, 0));
    EXPECT_EQ(count, 8u);
    int64_t position = 5;
    EXPECT_FALSE(File::GetPosition(reinterpret_cast<File::Handle>(1), position));
    EXPECT_EQ(position, 5);
    File::Handle handle = reinterpret_cast<File::Handle>(7);
    EXPECT_FALSE(File::Open("x", File::kOpenReadExisting, handle));
    EXPECT_EQ(handle, reinterpret_cast<File::Handle>(7));
    EXPECT_EQ(File::GetFreeSpace("x"), 0);
    EXPECT_EQ(File::GetRootChars("C:/x"), 0);
    // A failure still yields a record to read and not a null pointer; the size of all ones marks
    // it as empty.
    const File::Info* empty = File::GetFileInfoPtr(reinterpret_cast<File::Handle>(1));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->size, ~0ull);
    EXPECT_EQ(empty->kind, 0u);
    EXPECT_EQ(empty->attributes, 0u);
    EXPECT_EQ(empty->name, nullptr);
    char text[8] = "junk";
    EXPECT_FALSE(File::GetWorkingDirectory(text, sizeof(text)));
    EXPECT_EQ(text[0], 0);
}

TEST(FileStack, GetKindOfNullPathReachesNoLayer) {
    SpyScope scope;
    EXPECT_EQ(File::GetKind(nullptr), File::kKindNone);
    EXPECT_FALSE(File::IsDirectory(nullptr));
    EXPECT_TRUE(Spy::Get().Seen().empty());
}

// The InLayer calls start at the layer they are given, so the layers above it are passed over. The
// file is opened before the SpyScope to keep that open out of the record.
TEST(FileStack, LayerOpsIssueOnTheGivenLayer) {
    TestSupport::TempFolder temp;
    const std::string file = temp.Join("f");
    FileTest::WriteHost(file, "abcdef");
    File::Handle handle = nullptr;
    ASSERT_TRUE(File::Open(file.c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenExisting, handle));
    SpyScope scope;
    // Below the spy: the spy sees none of these.
    File::Layer* win32 = Spy::Get().Layer()->below;
    File::Info info;
    EXPECT_TRUE(File::GetFileInfoInLayer(win32, file.c_str(), info));
    EXPECT_EQ(info.size, 6u);
    char buffer[4];
    uint32_t count = 3;
    EXPECT_TRUE(File::ReadFromOffsetInLayer(win32, handle, buffer, 2, count));
    EXPECT_EQ(std::string(buffer, count), "cde");
    count = 2;
    EXPECT_TRUE(File::WriteToOffsetInLayer(win32, handle, "XY", 0, count));
    EXPECT_TRUE(Spy::Get().Seen().empty());
    // The null layer fails whatever it is given.
    EXPECT_FALSE(File::GetFileInfoInLayer(win32->below, file.c_str(), info));
    EXPECT_TRUE(File::Close(handle));
    EXPECT_EQ(FileTest::ReadHost(file), "XYcdef");
}

// Runs each op of the null layer against a block zeroed but for its op: shutdown succeeds, the
// rest fail, and the last error stays what it was.
TEST(FileStack, NullLayerFailsEveryOpWithoutCode) {
    const File::Layer& null = File::NullLayerTemplate();
    File::Layer copy = null;
    for (uint32_t op = 0; op < File::kOpCount; ++op) {
        Error::SetLastError(1234);
        File::OpParams params = {};
        params.op = op;
        ASSERT_NE(copy.ops[op], nullptr);
        EXPECT_EQ(copy.ops[op](&copy, &params), op == File::kOpShutdown) << op;
        EXPECT_EQ(Error::GetLastError(), 1234u) << op;
    }
}

// A layer with one filled slot is pushed; the copy on the stack gets its other slots from the
// layer beneath, while that layer's own table stays untouched.
TEST(FileStack, PushCompletesOnlyItsOwnEmptySlots) {
    Spy::Get();
    File::Layer* below = File::GetTopLayer();
    // It stays on the stack for the rest of the process: it answers one path only.
    static File::Layer partial = {};
    partial.identity = &partial;
    partial.ops[File::kOpGetRootChars] = [](File::Layer* layer, File::OpParams* params) {
        if (params->path && std::strcmp(params->path, "pushed layer") == 0) {
            params->value = 42;
            return true;
        }
        // The lower op must be given its own layer, not this one, or a forwarding op would follow
        // the wrong below pointer.
        return layer->below->ops[params->op](layer->below, params);
    };
    // Taken before the push, for the later comparison which shows that the push wrote nothing into
    // the lower layer.
    const std::vector<File::LayerOp> belowOps(below->ops, below->ops + File::kOpCount);
    File::PushLayer(partial);
    File::Layer* top = File::GetTopLayer();
    ASSERT_NE(top, below);
    EXPECT_EQ(top->below, below);
    EXPECT_EQ(top->identity, &partial);
    for (uint32_t op = 0; op < File::kOpCount; ++op) {
        if (op != File::kOpGetRootChars) {
            EXPECT_EQ(top->ops[op], below->ops[op]) << op;
        }
    }
    EXPECT_EQ(std::vector<File::LayerOp>(below->ops, below->ops + File::kOpCount), belowOps);
    EXPECT_EQ(File::GetRootChars("pushed layer"), 42);
    EXPECT_EQ(File::GetRootChars("C:/x"), 3);

    // Found by identity from the top, once named as the streaming layer's template.
    EXPECT_EQ(File::FindStreamingLayer(), nullptr);
    File::SetStreamingLayerTemplate(&partial);
    EXPECT_EQ(File::FindStreamingLayer(), top);
    // The Win32 layer lies further down, so this shows that the search goes on past the top.
    File::SetStreamingLayerTemplate(&File_Win32::Template());
    EXPECT_EQ(File::FindStreamingLayer()->identity, &File_Win32::Template());
    File::SetStreamingLayerTemplate(nullptr);
}

// The rows share one throttle and run in order: the debt or credit left by one row is where the
// next begins, so they cannot be reordered or run alone. The layers are linked by hand, which
// keeps the process stack out of it.
TEST(FileStack, ThrottleLimitsTheReadRate) {
    File::SetThrottleClock(FakeNow, FakeSleep);
    File::Layer below = File::NullLayerTemplate();
    below.ops[File::kOpRead] = StubBelow::Read;
    below.ops[File::kOpReadFromOffset] = StubBelow::Read;
    File::Layer throttle = File::ThrottleLayerTemplate();
    throttle.below = &below;
    struct Row {
        uint32_t op;
        uint32_t bytes;
        Time::Timestamp takes;
        std::vector<uint32_t> sleeps;
    };
    // At about 57 bytes a millisecond, 100 bytes cost 1.76 ms and 569 bytes 10 ms; 1.76 + 1.76 +
    // 10 makes 13.5, slept as 13 whole milliseconds. The read of 5 seconds earns one second of
    // credit, which is why the first burst of 56888 bytes after it is free and the second costs
    // 1000 ms again.
    const Row rows[] = {
        // A second's worth that took no time: about a second of sleep.
        {File::kOpRead, 56888, 0, {1000}},
        // 1.76 ms of debt is carried, not slept.
        {File::kOpRead, 100, 0, {}},
        {File::kOpReadFromOffset, 100, 0, {}},
        // The carried debt adds up: 3.5 ms + 10 ms crosses the line.
        {File::kOpReadFromOffset, 569, 0, {13}},
        // A slow read earns credit, at most one second of it...
        {File::kOpRead, 0, 5000000000, {}},
        // ...which a burst then spends without sleeping.
        {File::kOpRead, 56888, 0, {}},
        {File::kOpRead, 56888, 0, {1000}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "op " << row.op);
        g_sleeps.clear();
        g_readTakes = row.takes;
        StubBelow::bytesToReport = row.bytes;
        File::OpParams params = {};
        params.op = row.op;
        EXPECT_TRUE(throttle.ops[row.op](&throttle, &params));
        EXPECT_EQ(params.count, row.bytes);
        EXPECT_EQ(g_sleeps, row.sleeps) << row.bytes;
    }
    // Everything else is forwarded unchanged; with no layer below it fails.
    File::OpParams params = {};
    params.op = File::kOpGetRootChars;
    EXPECT_FALSE(throttle.ops[File::kOpGetRootChars](&throttle, &params));
    throttle.below = nullptr;
    EXPECT_FALSE(throttle.ops[File::kOpRead](&throttle, &params));
    params.op = File::kOpShutdown;
    EXPECT_TRUE(throttle.ops[File::kOpShutdown](&throttle, &params));
    // The hooks outlive this test unless they are taken out, and a later throttle layer would then
    // run on the fake clock.
    File::SetThrottleClock(nullptr, nullptr);
}

// The shutdown happens in a child process, so the stack of this one survives, and ok carries the
// results back through the exit code. The inner block ends before std::exit, which would skip the
// destructor of temp. The PushLayer and the second Shutdown at the end must neither bring the
// stack back nor crash.
TEST(FileStackDeathTest, EveryCallFailsAfterShutdown) {
    EXPECT_EXIT(
        {
            bool ok;
            {
                TestSupport::TempFolder temp;
                const std::string file = temp.Join("f");
                FileTest::WriteHost(file, "data");
                File::Handle handle = nullptr;
                ok = File::Open(file.c_str(), File::kOpenReadExisting, handle);
                File::Shutdown();
                ok = ok && File::GetTopLayer() == nullptr;
                char buffer[8] = "keep";
                uint32_t count = 4;
                File::Handle other = reinterpret_cast<File::Handle>(3);
                int64_t position = 9;
                ok = ok && !File::Open(file.c_str(), File::kOpenReadExisting, other) &&
                     other == reinterpret_cast<File::Handle>(3);
                ok = ok && !File::ReadFromOffset(handle, buffer, 0, count, 0) && count == 0;
                count = 4;
                ok = ok && !File::Write(handle, buffer, count) && count == 4;
                ok = ok && !File::GetPosition(handle, position) && position == 9;
                ok = ok && File::GetKind(file.c_str()) == 0 && !File::IsPlainFile(file.c_str());
                ok = ok && File::GetFreeSpace(temp.Path().c_str()) == 0 && File::GetRootChars("C:/x") == 0;
                ok = ok && !File::Delete(file.c_str()) && FileTest::ReadHost(file) == "data";
                ok = ok && !File::CreateDirectoryPath(temp.Join("d").c_str(), true);
                ok = ok && File::GetFileInfoPtr(handle)->size == ~0ull;
                File::PushLayer(File::NullLayerTemplate());
                ok = ok && File::GetTopLayer() == nullptr;
                File::Shutdown();
            }
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

namespace {

// Its own address is its identity. No op is filled in, so the push has to complete the whole table
// from the layer below.
File::Layer g_onTop = {&g_onTop, nullptr, {}};

// In a fresh process no File:: call has made the stack yet.
bool PushFirstMakesTheStack() {
    // This must be the first File call here: the push has to build Win32 over null before it lays
    // its own layer on top. The kind of "/" then shows that the completed slots work.
    File::PushLayer(g_onTop);
    File::Layer* top = File::GetTopLayer();
    return top && top->identity == &g_onTop && top->below && top->below->identity == &File_Win32::Template() &&
           File::GetKind("/") == 2;
}

}  // namespace

// GoogleTest runs suites whose names end in DeathTest ahead of the others, so the child starts
// before an ordinary test has made the stack. _Exit ends it without running static destructors.
TEST(FileStackDeathTest, PushBeforeAnyCallMakesTheStackFirst) {
    EXPECT_EXIT(std::_Exit(PushFirstMakesTheStack() ? 0 : 1), testing::ExitedWithCode(0), "");
}
