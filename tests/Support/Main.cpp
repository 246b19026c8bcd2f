// Every test program runs against its own machine root, so registry, special folders and
// drives never touch the real user's state.
#include <gtest/gtest.h>

#include "Platform/Root.h"
#include "Support/TempFolder.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    TestSupport::TempFolder root;
    Platform::SetRootFolder(root.Path().c_str());
    return RUN_ALL_TESTS();
}
