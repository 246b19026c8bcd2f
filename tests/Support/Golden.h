#pragma once
// Pictures compared pixel for pixel with golden pictures that a person looked at, kept as PNG
// files below the test data. HX_UPDATE_GOLDEN=1 writes them anew (look at each before keeping
// it); HX_PICTURE_DIFFS=<folder> keeps the difference and the actual picture of one that fails.
#include <string>

#include "Platform/Picture/Picture.h"

namespace TestSupport {

// The golden picture `name` in `folder` below the test data ("skin/controls").
std::string GoldenPath(const std::string& folder, const std::string& name);
void ExpectGolden(const std::string& folder, const std::string& name, const Platform::Picture& picture);

}  // namespace TestSupport
