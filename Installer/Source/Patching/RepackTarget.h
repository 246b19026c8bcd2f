#pragma once
// Where the repack operations write: an archive or a plain file. The install state holds the one
// current target; the targets themselves derive from this.
#include "Application/InstallerStatus.h"

class RepackTarget {
public:
    virtual ~RepackTarget() = default;
    // Closes what the target opened; the status of closing it.
    virtual InstallerStatus ReleaseTarget() = 0;
};
