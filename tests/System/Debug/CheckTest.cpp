// The checks of a module's own rules: a broken rule stops a build with checks, with the rule's
// text and place; a build without them never evaluates the condition.
#include <gtest/gtest.h>

#include "System/Debug/Check.h"

namespace {

bool Evaluated(bool& seen) {
    seen = true;
    return false;
}

}  // namespace

#if !(defined(HX_CHECKS) && HX_CHECKS)
TEST(Check, ABuildWithoutChecksNeverEvaluatesTheCondition) {
    bool seen = false;
    HX_CHECK(Evaluated(seen), "rule 1: never broken");
    EXPECT_FALSE(seen);
}
#else
TEST(Check, ABrokenRuleStopsTheProcessNamingTheRuleAndThePlace) {
    bool seen = false;
    EXPECT_DEATH(HX_CHECK(Evaluated(seen), "rule 1: never broken"), "CheckTest.cpp\\([0-9]+\\): check failed: rule 1");
    HX_CHECK(!Evaluated(seen), "rule 2: kept");
    EXPECT_TRUE(seen);
}

// A counter whose invariant is that it stays below its limit.
struct Counter {
    int value = 0;
    int limit = 2;
    mutable int checks = 0;
    void CheckInvariant() const {
        ++checks;
        HX_CHECK(value < limit, "the counter stays below its limit");
    }
    void Add(int n) {
        HX_INVARIANT_CHECK();
        value += n;
    }
};

TEST(Check, AnInvariantIsCheckedWhenAMutatorStartsAndWhenItReturns) {
    Counter counter;
    counter.Add(1);
    EXPECT_EQ(counter.checks, 2);
    EXPECT_DEATH(counter.Add(1), "check failed: the counter stays below its limit");
}
#endif
