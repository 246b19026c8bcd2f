#pragma once
// What the patch-script generator knows between reading a patch and writing its install script:
// the files the patch touches, the hard-disk files, name sets, the items and lines the section
// writers collect, the game's data archives, a pool of interned texts and tables of locale codes.
// Everything here lives on the UI thread during start-up; only the text pool is process-wide.
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include "System/String/String.h"
#include "packages/tarnok/KFile.h"

// A locale code: four characters and a terminating zero. Longer texts keep their first four.
constexpr size_t kLocaleCodeSize = 5;
constexpr size_t kLocaleSlots = 17;

struct LocaleCodeTable {
    char codes[kLocaleSlots][kLocaleCodeSize] = {};
};
static_assert(sizeof(LocaleCodeTable) == 85, "a locale code table is 17 slots of 5 bytes");

// Copies the first four characters of text (fewer when it is shorter) and terminates.
void CopyLocaleCode(char (&code)[kLocaleCodeSize], const char* text);

struct PatchEntry {
    PatchEntry(const std::string& source, const std::string& name, const std::string& targetName,
               const char* archiveTag, bool foundInArchive, bool deleteMarker, uint32_t size, bool runOnce,
               const ArchiveHandle* listArchive, bool noBackup, const std::string& localeText);

    std::string source;
    const char* archiveTag = nullptr;  // interned
    char locale[kLocaleCodeSize] = {};
    std::string subfolder;  // ends with '\' when not empty
    std::string name;
    std::string targetName;
    bool located = false;
    bool optional = false;
    bool foundInArchive = false;
    bool deleteMarker = false;
    bool revert = false;
    bool onHardDisk = false;
    bool noBackup = false;
    bool uninstallerFile = false;
    bool runOnce = false;
    bool sameName = false;
    uint32_t size = 0;
    const ArchiveHandle* listArchive = nullptr;
};

PatchEntry MakeListedEntry(const std::string& source, const std::string& name, const std::string& targetName,
                           uint32_t size, bool runOnce, const ArchiveHandle* listArchive, bool noBackup,
                           const std::string& localeText);
PatchEntry MakeDeleteMarkerEntry(const std::string& localeText);
PatchEntry MakeFoundEntry(const char* archiveTag, uint32_t size, const std::string& localeText);

// Keys by extension first (the text after the last '.' of the file name), then whole, both
// ignoring case, so that entries of one extension come together.
struct PatchKeyLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
// Equal keys keep their insertion order.
using PatchEntryMap = std::multimap<std::string, PatchEntry, PatchKeyLess>;

struct HdFileInfo {
    bool inBackup = false;
    char locale[kLocaleCodeSize] = {};
    uint32_t size = 0;
};
using HdFileMap = std::multimap<std::string, HdFileInfo, String::LessNoCaseStd>;
using UninstallerFileNames = std::set<std::string, String::LessNoCaseStd>;
using DeleteList = std::set<std::string, String::LessNoCaseStd>;

struct DiskPatchItem {
    std::string input0;
    std::string input1;
    std::string target;
    uint32_t size = 0;
    bool optional = false;
    bool runOnce = false;
};
using DiskPatchList = std::list<DiskPatchItem>;

struct PendingLine {
    std::string locale;
    std::string source;
    std::string line;
};

struct ArchiveComponent {
    std::string path;  // '*' stands for the locale code
    bool required = false;
    int32_t minDataVersion = 1;
    int32_t maxDataVersion = 1;
    bool perLocale = false;
    bool fontArchive = false;
    bool service = false;
};

// The first entry under the name ('/' read as '\', ignoring case) whose locale equals the first
// four characters of code, ignoring case.
PatchEntryMap::iterator FindPatchEntry(PatchEntryMap& map, const std::string& name, const char* code);
// Some entry not on the hard disk has the code (case-sensitive).
bool HasPatchEntryForLocale(const PatchEntryMap& map, const char* code);
// The first entry under the name whose locale is the code or "base", ignoring case.
HdFileMap::iterator FindHdFile(HdFileMap& map, const std::string& name, const char* code);
// The first four characters of code equal a slot of the table before its end.
bool IsLocaleCodeInList(const char* code, const LocaleCodeTable& table);

// The pooled copy of a text: equal texts (case-sensitive) share one copy, which never moves and
// is never freed, so pooled texts compare by address. The pool grows as needed. Null is "".
const char* InternString(const char* text);
// A 32-bit tag for a pooled text (an archive keeps 32 bits), 0 for a text not from the pool, and
// the pooled text of a tag (null for 0 or an unknown tag).
uint32_t GetInternedTag(const char* pooled);
const char* GetInternedText(uint32_t tag);
