// Every test program runs against its own machine root, so registry, special folders and
// drives never touch the real user's state; the programs it starts share that machine. Its
// temporary files, and those of the programs it starts (death-test children included), live in
// one folder removed when the program ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "Platform/Core/Root.h"
#include "Support/TempFolder.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    TestSupport::TempFolder scratch;
    TestSupport::HoldTempFoldersIn(scratch);
    TestSupport::TempFolder root;
    Platform::SetRootFolder(root.Path().c_str());
    if (setenv("HX_PLATFORM_ROOT", root.Path().c_str(), 1) != 0)
        throw std::runtime_error("cannot set HX_PLATFORM_ROOT");
    return RUN_ALL_TESTS();
}
