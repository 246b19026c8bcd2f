/*
 * Turns an archive handle into text for display, with fixed markers when there is no name.
 */
#include "Services/ArchiveNames.h"

std::string GetArchiveDisplayName(ArchiveHandle archive) {
    if (archive == 0) {
        return "<any>";
    }
    char name[261] = {};
    if (!KFileGetArchiveName(archive, name, sizeof(name))) {
        return "<unknown>";
    }
    return name;
}
