/*
 * Compares a rendered picture with a stored PNG, or rewrites that PNG when HX_UPDATE_GOLDEN is
 * set. Without HX_TEST_DATA the path is relative, so it depends on the working directory.
 */
#include "Support/Golden.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace TestSupport {

std::string GoldenPath(const std::string& folder, const std::string& name) {
    const char* data = std::getenv("HX_TEST_DATA");
    return std::string(data ? data : "tests/data") + "/" + folder + "/" + name + ".png";
}

void ExpectGolden(const std::string& folder, const std::string& name, const Platform::Picture& picture) {
    const std::string path = GoldenPath(folder, name);
    // Being set is enough, even to "0"; nothing is compared in this mode.
    if (std::getenv("HX_UPDATE_GOLDEN")) {
        ASSERT_TRUE(Platform::SavePng(picture, path));
        return;
    }
    Platform::Picture golden;
    // A failed ASSERT leaves only this function, and the calling test runs on.
    ASSERT_TRUE(Platform::LoadPng(path, &golden)) << path;
    const Platform::PictureDifference difference = Platform::ComparePictures(golden, picture);
    EXPECT_EQ(difference.differing, 0) << name;
    if (difference.differing != 0) {
        if (const char* diffs = std::getenv("HX_PICTURE_DIFFS")) {
            EXPECT_TRUE(Platform::SavePng(difference.picture, std::string(diffs) + "/" + name + "-diff.png"));
            EXPECT_TRUE(Platform::SavePng(picture, std::string(diffs) + "/" + name + "-actual.png"));
        }
    }
}

}  // namespace TestSupport
