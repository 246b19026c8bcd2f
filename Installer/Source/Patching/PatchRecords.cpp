/*
 * Builds patch entries, orders and searches the maps that hold them, and keeps a process-wide pool
 * of texts. The Make functions each fill one kind of entry through the PatchEntry constructor,
 * which splits a locale text into a four-character code and a subfolder. PatchKeyLess sorts the
 * entry map; the Find functions take the equal range of a name and pick the first entry with a
 * fitting locale. Interning hands out pooled addresses, which can be turned into numeric tags and
 * back.
 */
#include "Patching/PatchRecords.h"

#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

std::string WithBackslashes(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c == '/')
            c = '\\';
    }
    return out;
}

// The text after the last '.' of the file-name part, empty without one.
std::string_view KeyExtension(const std::string& key) {
    const size_t name = key.find_last_of("\\/");
    const size_t dot = key.rfind('.');
    // A dot before the last separator belongs to a folder: "Data.old\readme" has no extension,
    // while "Data\a.txt" gives "txt".
    if (dot == std::string::npos || (name != std::string::npos && dot < name))
        return {};
    return std::string_view(key).substr(dot + 1);
}

int CompareLower(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // tolower is undefined for negative values other than EOF, so a char above 127 must pass
        // through unsigned char first.
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Blocks of the pool: texts are appended and never move; a block is never reallocated.
class InternPool {
public:
    const char* Intern(const char* text) {
        const std::string_view wanted(text != nullptr ? text : "");
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_index.find(wanted);
        if (found != m_index.end())
            return m_texts[found->second - 1];
        const size_t need = wanted.size() + 1;
        if (m_blocks.empty() || m_left < need) {
            // A text too long for a normal block gets one of its own size: 9000 characters need
            // 9001 bytes. Whatever was left in the previous block is no longer used.
            const size_t size = std::max(kBlockSize, need);
            m_blocks.push_back(std::make_unique<char[]>(size));
            m_next = m_blocks.back().get();
            m_left = size;
        }
        char* copy = m_next;
        wanted.copy(copy, wanted.size());
        copy[wanted.size()] = '\0';
        m_next += need;
        m_left -= need;
        m_texts.push_back(copy);
        // The key must view the pooled copy, because the caller's text may not live as long as the
        // index. The tag is the position plus one: the first text gets 1, and 0 stays free for
        // "none".
        m_index.emplace(std::string_view(copy, wanted.size()), uint32_t(m_texts.size()));
        return copy;
    }
    uint32_t Tag(const char* pooled) {
        if (pooled == nullptr)
            return 0;
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_index.find(std::string_view(pooled));
        // The lookup goes by content, but the address must match too, so an equal text held
        // outside the pool gives 0.
        return found != m_index.end() && m_texts[found->second - 1] == pooled ? found->second : 0;
    }
    const char* Text(uint32_t tag) {
        std::lock_guard<std::mutex> guard(m_lock);
        return tag == 0 || tag > m_texts.size() ? nullptr : m_texts[tag - 1];
    }

private:
    static constexpr size_t kBlockSize = 8192;
    std::mutex m_lock;
    std::vector<std::unique_ptr<char[]>> m_blocks;
    char* m_next = nullptr;
    size_t m_left = 0;
    std::vector<const char*> m_texts;
    std::unordered_map<std::string_view, uint32_t> m_index;
};

InternPool& Pool() {
    static InternPool* pool = new InternPool;  // texts outlive every static that holds one
    return *pool;
}

}  // namespace

void CopyLocaleCode(char (&code)[kLocaleCodeSize], const char* text) {
    size_t i = 0;
    for (; text != nullptr && i < kLocaleCodeSize - 1 && text[i] != '\0'; ++i)
        code[i] = text[i];
    // Clearing the whole rest turns "en" into two letters and three zero bytes; a null text gives
    // an empty code.
    for (; i < kLocaleCodeSize; ++i)
        code[i] = '\0';
}

PatchEntry::PatchEntry(const std::string& source_, const std::string& name_, const std::string& targetName_,
                       const char* archiveTag_, bool foundInArchive_, bool deleteMarker_, uint32_t size_, bool runOnce_,
                       const ArchiveHandle* listArchive_, bool noBackup_, const std::string& localeText)
    : source(source_),
      archiveTag(archiveTag_),
      name(name_),
      targetName(targetName_),
      located(foundInArchive_ || deleteMarker_),
      foundInArchive(foundInArchive_),
      deleteMarker(deleteMarker_),
      noBackup(noBackup_),
      runOnce(runOnce_),
      size(size_),
      listArchive(listArchive_) {
    CopyLocaleCode(locale, localeText.c_str());
    // "enUS\Data" gives locale "enUS" and subfolder "Data\"; without a separator right after the
    // fourth character the subfolder stays empty.
    if (localeText.size() >= 5 && (localeText[4] == '\\' || localeText[4] == '/')) {
        subfolder = localeText.substr(5) + "\\";
    }
}

PatchEntry MakeListedEntry(const std::string& source, const std::string& name, const std::string& targetName,
                           uint32_t size, bool runOnce, const ArchiveHandle* listArchive, bool noBackup,
                           const std::string& localeText) {
    return PatchEntry(source, name, targetName, nullptr, false, false, size, runOnce, listArchive, noBackup,
                      localeText);
}

PatchEntry MakeDeleteMarkerEntry(const std::string& localeText) {
    // The marker counts as located although it was found in no archive, unlike a listed entry,
    // which starts with both flags false.
    return PatchEntry("", "", "", nullptr, false, true, 0, false, nullptr, false, localeText);
}

PatchEntry MakeFoundEntry(const char* archiveTag, uint32_t size, const std::string& localeText) {
    return PatchEntry("", "", "", archiveTag, true, false, size, false, nullptr, false, localeText);
}

bool PatchKeyLess::operator()(const std::string& a, const std::string& b) const {
    const int byExtension = CompareLower(KeyExtension(a), KeyExtension(b));
    // "b.exe" sorts before "a.txt" because "exe" precedes "txt"; the whole key decides only within
    // one extension.
    if (byExtension != 0)
        return byExtension < 0;
    return CompareLower(a, b) < 0;
}

PatchEntryMap::iterator FindPatchEntry(PatchEntryMap& map, const std::string& name, const char* code) {
    // Only the searched name is converted, so keys must be stored with '\' to be found.
    auto range = map.equal_range(WithBackslashes(name));
    for (auto it = range.first; it != range.second; ++it) {
        if (String::EqualsNoCaseN(it->second.locale, code, 4))
            return it;
    }
    return map.end();
}

bool HasPatchEntryForLocale(const PatchEntryMap& map, const char* code) {
    for (const auto& entry : map) {
        if (!entry.second.onHardDisk && String::EqualsN(entry.second.locale, code, 4))
            return true;
    }
    return false;
}

HdFileMap::iterator FindHdFile(HdFileMap& map, const std::string& name, const char* code) {
    auto range = map.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        // When entries for both the code and "base" exist under a name, the one inserted first
        // wins.
        if (String::EqualsNoCase(it->second.locale, code) || String::EqualsNoCase(it->second.locale, "base")) {
            return it;
        }
    }
    return map.end();
}

bool IsLocaleCodeInList(const char* code, const LocaleCodeTable& table) {
    if (code == nullptr)
        return false;
    for (const auto& slot : table.codes) {
        // The first empty slot ends the table, so codes must be filled in from the front without
        // gaps.
        if (slot[0] == '\0')
            return false;
        if (String::EqualsN(code, slot, 4))
            return true;
    }
    return false;
}

const char* InternString(const char* text) {
    return Pool().Intern(text);
}

uint32_t GetInternedTag(const char* pooled) {
    return Pool().Tag(pooled);
}

const char* GetInternedText(uint32_t tag) {
    return Pool().Text(tag);
}
