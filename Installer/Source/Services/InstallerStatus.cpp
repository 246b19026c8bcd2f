#include "Services/InstallerStatus.h"

bool ContainsFailure(const StatusList& list) {
    for (const InstallerStatus& status : list) {
        if (status.IsFailure()) {
            return true;
        }
    }
    return false;
}
