#pragma once
// The patch without a window: the controller runs on the calling thread, its records go to the
// standard output as lines ("progress 500", "status ..."), an error is shown in a message box, and
// the game (or launch target) then starts with the patch's result.
#include <string>

#include "Patch/PatchController.h"

namespace Patch {

// One record as the line the headless run prints.
std::string DescribeRecord(const ProgressRecord& record);
// True when the patch succeeded.
bool RunHeadlessPatch();

}  // namespace Patch
