/*
 * Gathers the locales of all patch entries in a set, then packs the product codes found there from
 * slot 0 on; if the product's codes cannot be read, the list stays empty.
 */
#include "Patching/PatchLocaleList.h"

#include <set>

#include "Patching/ProductLayout.h"

PatchLocaleList::PatchLocaleList(const char* installFolder, const PatchEntryMap& entries) {
    LocaleCodeTable product;
    m_status.Merge(GetProductLocales(installFolder, product));
    if (m_status.IsFailure())
        return;
    std::set<std::string> used;
    for (const auto& entry : entries)
        used.insert(entry.second.locale);
    size_t next = 0;
    for (const auto& slot : product.codes) {
        if (slot[0] == '\0')
            break;
        if (used.count(slot) != 0)
            CopyLocaleCode(m_locales.codes[next++], slot);
    }
}
