#pragma once
// The locale codes that a patch touches: the product's installed codes that some patch entry
// carries, in the product's order. Built once per generator run.
#include "Services/InstallerStatus.h"
#include "Patching/PatchRecords.h"

class PatchLocaleList {
public:
    PatchLocaleList(const char* installFolder, const PatchEntryMap& entries);

    const LocaleCodeTable& GetLocales() const { return m_locales; }
    const InstallerStatus& GetStatus() const { return m_status; }

private:
    LocaleCodeTable m_locales;
    InstallerStatus m_status;
};
