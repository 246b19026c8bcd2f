// The checks of a module's own rules: a broken rule stops a build with assertions, with the
// rule's text and place; a release build never evaluates the condition.
#include <gtest/gtest.h>

#include "System/Debug/Check.h"

namespace {

bool Evaluated(bool& seen) {
    seen = true;
    return false;
}

}  // namespace

#ifdef NDEBUG
TEST(Check, AReleaseBuildNeverEvaluatesTheCondition) {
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
#endif
