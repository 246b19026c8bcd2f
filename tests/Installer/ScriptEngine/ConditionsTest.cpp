/*
 * Checks the set of named flags that script conditions test, the detection that fills it from the
 * machine's facts and the product's suggested RAM and clock, and the parser that evaluates nested
 * if and else levels against it. Detection runs on made-up facts as well as on the machine's own.
 * The product data, the registry's write right and one flag set are process-wide, so the tests
 * that change them clear or restore them at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Platform/Registry/Registry.h"
#include "ScriptEngine/ComparisonParser.h"
#include "ScriptEngine/Conditions.h"
#include "Services/SymbolTable.h"

namespace {

TEST(Conditions, PersistentAndPerRunFlags) {
    // The class keyword is needed because the process-wide object Conditions hides the type of the
    // same name.
    class Conditions conditions;
    conditions.Set("Win32", true);
    EXPECT_TRUE(conditions.IsSet("Win32"));
    EXPECT_FALSE(conditions.IsSet("win32"));
    conditions.Set("Both", true);
    conditions.SetRunCondition("Both", true);
    // This takes away only the persistent flag; Both still counts through its per-run flag until
    // ClearRunConditions.
    conditions.Set("Both", false);
    EXPECT_TRUE(conditions.IsSet("Both"));
    conditions.SetRunCondition("Run", true);
    conditions.SetRunCondition("", true);
    EXPECT_TRUE(conditions.IsSet(""));
    conditions.ClearRunConditions();
    EXPECT_FALSE(conditions.IsSet("Both"));
    EXPECT_FALSE(conditions.IsSet("Run"));
    EXPECT_TRUE(conditions.IsSet("Win32"));
    conditions.Set("Absent", false);
    EXPECT_FALSE(conditions.IsSet("Absent"));
}

// As 50 is even, each name gets the same value every time: n4 is set over and over, n5 cleared.
// How many the reader sees depends on timing, so the final check holds for any count; what the
// test can show is a crash, or a race under a race detector.
TEST(Conditions, TwoThreadsChangeAndReadAtOnce) {
    class Conditions conditions;
    std::thread writer([&conditions] {
        for (int i = 0; i < 2000; ++i) {
            conditions.SetRunCondition(("n" + std::to_string(i % 50)).c_str(), i % 2 == 0);
        }
    });
    int seen = 0;
    for (int i = 0; i < 2000; ++i) {
        seen += conditions.IsSet(("n" + std::to_string(i % 50)).c_str()) ? 1 : 0;
    }
    writer.join();
    EXPECT_GE(seen, 0);
}

// The machine's facts are injected; the thresholds come from the product data.
TEST(DetectSystemConditions, TableOfMachines) {
    constexpr uint64_t MiB = 1u << 20;
    // RAM may fall 4 MiB short: 512 accepts 508 MiB but not one byte less, 3 asks for nothing, and
    // 5 still asks for 1 MiB. For 2000 MHz, 1980000000 Hz is enough and one Hz less is not. A
    // clock suggestion that is no number asks for nothing.
    struct Row {
        const char* vista;  // WinVista_SuggestedRAM, null: undefined
        const char* win32;  // Win32_SuggestedRAM
        const char* plain;  // SuggestedRAM
        const char* mhz;    // Intel_SuggestedMHz
        // The first flag is the administrator's right; the second makes WinVista_SuggestedRAM
        // count. With 1024 and 256 defined and 300 MiB present, the machine with it fails and the
        // one without passes. Where the Vista name is undefined, Win32_SuggestedRAM comes before
        // SuggestedRAM, so 252 MiB passes on 256 despite the 4096.
        MachineFacts facts;
        bool admin, ram, cpu;
    } rows[] = {
        {nullptr, nullptr, "512", "2000", {false, false, 508 * MiB, 1980000000ull}, false, true, true},
        {nullptr, nullptr, "512", "2000", {true, false, 507 * MiB + MiB - 1, 1979999999ull}, true, false, false},
        {nullptr, "256", "4096", nullptr, {false, true, 252 * MiB, 1}, false, true, true},
        {"1024", "256", nullptr, nullptr, {false, true, 300 * MiB, 1}, false, false, true},
        {"1024", "256", nullptr, nullptr, {false, false, 300 * MiB, 1}, false, true, true},
        {"0", "x", "abc", "junk", {false, true, 0, 0}, false, true, true},
        // No RAM suggestion at all: any machine has enough, as with the processor.
        {nullptr, nullptr, nullptr, nullptr, {false, false, 1 * MiB, 0}, false, true, true},
        {nullptr, nullptr, "3", nullptr, {false, false, 0, 0}, false, true, true},
        {nullptr, nullptr, "5", "1", {false, false, 0, 0}, false, false, true},
        {"2048", nullptr, nullptr, "3000", {false, true, 2044 * MiB, 2990000000ull}, false, true, true},
    };
    for (const Row& row : rows) {
        // Without this, a threshold from the row before would still count where this row leaves it
        // undefined.
        InstallerProductData.Clear();
        const char* names[] = {"WinVista_SuggestedRAM", "Win32_SuggestedRAM", "SuggestedRAM", "Intel_SuggestedMHz"};
        const char* values[] = {row.vista, row.win32, row.plain, row.mhz};
        for (int i = 0; i < 4; ++i) {
            if (values[i]) {
                InstallerProductData.Define(names[i], values[i]);
            }
        }
        class Conditions conditions;
        DetectSystemConditions(conditions, row.facts);
        const std::string where = std::to_string(&row - rows);
        EXPECT_TRUE(conditions.IsSet("Win32")) << where;
        EXPECT_EQ(conditions.IsSet("IsAdmin"), row.admin) << where;
        EXPECT_EQ(conditions.IsSet("EnoughRAM"), row.ram) << where;
        EXPECT_EQ(conditions.IsSet("EnoughCPU"), row.cpu) << where;
    }
    InstallerProductData.Clear();
}

// The machine's own clock counts only where the product suggests a speed: 100 MHz is below any
// processor this runs on, and above what an unread clock (0 Hz) gives.
TEST(DetectSystemConditions, TheProcessorsClockIsReadWhenTheProductSuggestsASpeed) {
    const char* detected[] = {"Win32", "IsAdmin", "EnoughRAM", "EnoughCPU"};
    bool before[4];
    for (int i = 0; i < 4; ++i)
        before[i] = Conditions.IsSet(detected[i]);
    // The casts give both elements one type, without which the type of the braced list could not
    // be deduced.
    for (const char* suggested : {static_cast<const char*>("100"), static_cast<const char*>(nullptr)}) {
        InstallerProductData.Clear();
        if (suggested)
            InstallerProductData.Define("Intel_SuggestedMHz", suggested);
        // Cleared first, so that a flag found set afterwards must come from the detection.
        Conditions.Set("EnoughCPU", false);
        DetectSystemConditions();
        EXPECT_TRUE(Conditions.IsSet("EnoughCPU")) << (suggested ? suggested : "no suggestion");
    }
    InstallerProductData.Clear();
    for (int i = 0; i < 4; ++i)
        Conditions.Set(detected[i], before[i]);  // the process-wide set as the other tests found it
}

// Administrator on the stand-in is whoever may write the machine's registry hive.
TEST(DetectSystemConditions, IsAdminFollowsTheMachinesWriteRight) {
    for (const bool writable : {true, false}) {
        Platform::SetRegistryMachineWritable(writable);
        class Conditions conditions;
        DetectSystemConditions(conditions, ReadMachineFacts());
        EXPECT_EQ(conditions.IsSet("IsAdmin"), writable);
        EXPECT_TRUE(conditions.IsSet("Win32"));
    }
    // The EXPECTs above do not leave the test, so the right is given back even when one of them
    // fails.
    Platform::SetRegistryMachineWritable(true);
}

class ComparisonTest : public testing::Test {
protected:
    // The parser is declared last, so it is built from finished symbols and conditions. These are
    // filled only afterwards, and the tests rely on the parser seeing that.
    ComparisonTest() : parser(symbols, conditions) {
        conditions.Set("A", true);
        conditions.Set("koKR", true);
        symbols.Define("Locale", "koKR");
    }
    InstallerStatus If(std::vector<const char*> attributes) {
        attributes.push_back(nullptr);
        return parser.StartIf(attributes.data());
    }

    class Symbols symbols;
    class Conditions conditions;
    ComparisonParser parser;
};

TEST_F(ComparisonTest, AttributesCombineLeftToRight) {
    using V = std::vector<const char*>;
    // There is no precedence: each attribute combines with the result so far. In the last row A
    // gives true, "and koKR" keeps it, and "or not A" changes nothing. In the row before, "false
    // or not A" is false, and "and A" keeps it so. The digit after a name does not change its
    // meaning, and {Locale} becomes koKR before the lookup.
    struct Row {
        V attributes;
        bool isTrue;
    } rows[] = {
        {V{}, false},
        {V{"true_condition", "A"}, true},
        {V{"true_condition", "B"}, false},
        {V{"false_condition", "B"}, true},
        {V{"true_condition", "{Locale}"}, true},
        {V{"and_true_condition", "A"}, false},  // b starts false
        {V{"true_condition", "A", "and_false_condition", "A"}, false},
        {V{"true_condition", "B", "or_true_condition7", "A"}, true},
        {V{"or_false_condition9", "A", "and_true_condition1", "A"}, false},
        {V{"true_condition", "A", "and_true_condition9", "koKR", "or_false_condition", "A"}, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(If(row.attributes).GetLevel(), InstallerStatus::SUCCESS);
        EXPECT_EQ(parser.IsSkipping(), !row.isTrue) << (row.attributes.empty() ? "" : row.attributes[0]);
        (void)parser.EndIf();
        EXPECT_FALSE(parser.IsSkipping());
    }
}

// Else flips its level each time, not only once: the outer level goes from true to false and back,
// then the inner one from false to true and back, while the outer stays true until its EndIf.
TEST_F(ComparisonTest, ElseInvertsTheInnermostLevel) {
    (void)If({"true_condition", "A"});
    (void)parser.Else();
    EXPECT_TRUE(parser.IsSkipping());
    (void)parser.Else();
    EXPECT_FALSE(parser.IsSkipping());
    (void)If({"true_condition", "B"});
    EXPECT_TRUE(parser.IsSkipping());
    (void)parser.Else();
    EXPECT_FALSE(parser.IsSkipping());
    (void)parser.Else();
    (void)parser.EndIf();
    (void)parser.EndIf();
    EXPECT_EQ(parser.GetDepth(), 0u);
    EXPECT_FALSE(parser.IsSkipping());
}

// An `if` whose attributes fail still opens its level, so its end tag closes that level and not
// the enclosing one; its content is skipped.
TEST_F(ComparisonTest, AFailingIfStillOpensItsLevel) {
    (void)If({"true_condition", "B"});  // outer: false
    InstallerStatus status = If({"bogus", "A"});
    EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
    EXPECT_EQ(status.GetMessage(), "Unrecognized attribute \"bogus\". (AttributeParser::Parse)");
    (void)parser.EndIf();
    EXPECT_TRUE(parser.IsSkipping());  // still inside the false outer level
    (void)parser.EndIf();
    EXPECT_FALSE(parser.IsSkipping());

    // The wrong case of the first name is an error, and the valid, true attribute after it does
    // not open the content.
    EXPECT_EQ(If({"True_condition", "A", "true_condition", "A"}).GetLevel(), InstallerStatus::ERROR);
    EXPECT_TRUE(parser.IsSkipping());
    (void)parser.EndIf();
    EXPECT_EQ(parser.GetDepth(), 0u);
}

// A 33rd level cannot be held by the bit field: it is an error, and the outermost false level
// is not shifted out.
TEST_F(ComparisonTest, NestingDeeperThanTheBitFieldIsAnError) {
    (void)If({"true_condition", "B"});  // false outermost
    // Together with the outermost level, these 31 calls fill the 32 levels that can be held.
    for (uint32_t level = 2; level <= ComparisonParser::kMaxLevels; ++level) {
        EXPECT_EQ(If({"true_condition", "A"}).GetLevel(), InstallerStatus::SUCCESS) << level;
    }
    InstallerStatus status = If({"true_condition", "A"});
    EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
    EXPECT_NE(status.GetMessage().find("32 levels"), std::string::npos);
    // The refused level is still counted, so its own EndIf closes it and the other levels stay
    // paired with theirs.
    EXPECT_EQ(parser.GetDepth(), 33u);
    // These 32 calls close levels 33 down to 2. Skipping must last through each of them, since the
    // outermost false level is still open; had its bit been shifted out, skipping would end early.
    for (uint32_t level = 33; level > 1; --level) {
        (void)parser.EndIf();
        EXPECT_TRUE(parser.IsSkipping()) << level;
    }
    (void)parser.EndIf();
    EXPECT_FALSE(parser.IsSkipping());
    EXPECT_EQ(parser.GetDepth(), 0u);
}

}  // namespace
