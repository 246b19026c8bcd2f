#pragma once
// The two readers the patch factory tries in turn. Each returns a patch that owns the buffer, or
// null; a reader that recognised its format but refused the patch leaves a message.
#include <string>

#include "packages/util/Patch/Patch.h"

namespace Halvorix::Patch {

Patch* ReadV2Patch(StreamBuffer* buffer, std::string* message);
Patch* ReadLegacyPatch(StreamBuffer* buffer, std::string* message);

}  // namespace Halvorix::Patch
