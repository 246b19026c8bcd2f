/*
 * Keeps the game's settings as named entries, read from the .kcf files of the KCF folder, and
 * writes the launcher's changes to a run-once file. The first Get or Set loads the files in name
 * order, later ones overriding earlier ones, and then fills the gaps with defaults. Each entry
 * carries a changed flag, and Save writes just the flagged ones. Apart from the class, two
 * functions put a locale code straight into the files: WriteConfigLocale into Config.kcf and,
 * through SetConfigLocale, into the run-once files that already name one.
 */
#include "Settings/GameConfig.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "System/File/File.h"

namespace {

constexpr const char* kFolder = "KCF";
constexpr const char* kRunOnceFile = "RunOnce_Launcher.kcf";
constexpr const char* kConfigFile = "Config.kcf";
constexpr const char* kLocaleLineStart = "SET locale \"";

// Loading adds these when no file defines them, marked changed.
const std::pair<const char*, const char*> kSafeDefaults[] = {
    {"showToolsUI", "1"},
    {"gxResolution", "800x600"},
    {"gxTripleBuffer", "0"},
    {"shadowLevel", "1"},
    {"textureFilteringMode", "1"},
    {"Sound_EnableHardware", "0"},
    {"Sound_NumChannels", "32"},
    {"specular", "0"},
    {"gxWindow", "0"},
};

// The lambda takes an unsigned char because tolower is undefined for the negative values a plain
// char can have for bytes above 127.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string FolderPath(const std::string& gameDirectory) {
    return gameDirectory + "/" + kFolder;
}

// Reads until a call succeeds with a count of zero, which is the end of the file. The count goes
// in as the room in the buffer and comes back as the bytes read. After a failure the text may hold
// a part of the file.
bool ReadAll(File::Handle handle, std::string& text) {
    text.clear();
    char buffer[65536];
    for (;;) {
        uint32_t count = sizeof(buffer);
        if (!File::Read(handle, buffer, count)) {
            return false;
        }
        if (count == 0) {
            return true;
        }
        text.append(buffer, count);
    }
}

bool ReadFile(const std::string& path, std::string& text) {
    File::Handle handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenReadExisting, handle)) {
        return false;
    }
    const bool read = ReadAll(handle, text);
    (void)File::Close(handle);  // read only: nothing to lose
    return read;
}

// Writes the whole text from the start and cuts the file after it.
bool WriteAll(File::Handle handle, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        // One call is asked for 1 GiB at most, since the count has only 32 bits. It comes back as
        // the bytes written, so a short write goes on from where it stopped, and a count of zero
        // ends the loop as a failure instead of repeating forever.
        uint32_t count = uint32_t(std::min<size_t>(text.size() - done, 1u << 30));
        if (!File::WriteToOffset(handle, text.data() + done, int64_t(done), count, 0) || count == 0) {
            return false;
        }
        done += count;
    }
    // Without the cut, a text shorter than the old one would leave the old end behind it.
    return File::SetSize(handle, int64_t(text.size()), 0);
}

bool WriteFile(const std::string& path, const std::string& text, uint32_t openFlags) {
    File::Handle handle = nullptr;
    if (!File::Open(path.c_str(), openFlags, handle)) {
        return false;
    }
    const bool written = WriteAll(handle, text);
    // Close stands first so that it runs even after a failed write.
    return File::Close(handle) && written;
}

struct FileNames {
    std::vector<std::string> names;
};

bool CollectFile(const File::DirectoryEntry* entry) {
    if (!entry->isDirectory) {
        static_cast<FileNames*>(entry->context)->names.push_back(entry->name);
    }
    return true;
}

// The files of the folder whose lower-case names pass the test, in name order.
template <class Test>
std::vector<std::string> ListFiles(const std::string& folder, Test test) {
    FileNames found;
    // The address of the list travels through the enumeration as the entry's context, where
    // CollectFile picks it up. A folder that cannot be read gives an empty list.
    if (!File::EnumerateDirectory(folder.c_str(), &found, CollectFile, false)) {
        return {};
    }
    std::vector<std::string> names;
    for (const std::string& name : found.names) {
        if (test(Lower(name))) {
            names.push_back(name);
        }
    }
    // The order decides which file wins in LoadIfNeeded, so it must not depend on how the folder
    // is enumerated or on upper and lower case.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return Lower(a) < Lower(b); });
    return names;
}

bool IsSkipped(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"';
}

// Checks the form only: two lower-case letters and two upper-case ones, as in "enUS". This keeps
// quotes and line breaks out of the files the code is written to.
bool IsLocaleCode(const std::string& code) {
    return code.size() == 4 && std::islower((unsigned char)code[0]) && std::islower((unsigned char)code[1]) &&
           std::isupper((unsigned char)code[2]) && std::isupper((unsigned char)code[3]);
}

// The offset of the captured code of the first locale line, or npos.
size_t FindLocaleCode(const std::string& text) {
    int error = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* pattern = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("SET[ ]+locale[ ]+\"([a-z]{2}[A-Z]{2})"),
                                        PCRE2_ZERO_TERMINATED, 0, &error, &errorOffset, nullptr);
    if (!pattern) {
        return std::string::npos;
    }
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(pattern, nullptr);
    size_t found = std::string::npos;
    // A result of 2 means that the whole match and the first group are both set. The offsets come
    // in pairs, the whole match in 0 and 1 and the group in 2 and 3, so entry 2 is where the four
    // letters start.
    if (match &&
        pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match, nullptr) >= 2) {
        found = pcre2_get_ovector_pointer(match)[2];
    }
    pcre2_match_data_free(match);
    pcre2_code_free(pattern);
    return found;
}

}  // namespace

GameConfig::GameConfig(std::string gameDirectory) : m_directory(std::move(gameDirectory)) {}

// Reads lines of the form SET name "value" and passes over the others. The line SET gxResolution
// "1024x768" stores 1024x768 under gxResolution, and SET shadowLevel 2 stores 2. A name that is
// already there is replaced together with its changed flag, so the last definition read counts.
void GameConfig::ParseFile(const std::string& text, bool changed) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        size_t at = start;
        while (at < end && (text[at] == ' ' || text[at] == '\t')) {
            ++at;
        }
        // A blank has to follow within the line, so a word such as "SETTINGS" does not match.
        if (at + 4 <= end && text.compare(at, 3, "SET") == 0 && (text[at + 3] == ' ' || text[at + 3] == '\t')) {
            at += 4;
            while (at < end && IsSkipped(text[at])) {
                ++at;
            }
            const size_t nameStart = at;
            while (at < end && !IsSkipped(text[at])) {
                ++at;
            }
            const std::string name = text.substr(nameStart, at - nameStart);
            while (at < end && IsSkipped(text[at])) {
                ++at;
            }
            // A quoted value ends at its quote; one without quotes at the end of the line.
            size_t valueEnd = at > nameStart && text[at - 1] == '"' ? text.find('"', at) : end;
            // For an empty value the skipping above passes both quotes, and the search may then
            // find a quote on a later line. The end is held to this line, which leaves the value
            // empty.
            if (valueEnd == std::string::npos || valueEnd > end) {
                valueEnd = end;
            }
            // Drops the CR of a CR LF line end and blanks after the value.
            while (valueEnd > at && IsSkipped(text[valueEnd - 1])) {
                --valueEnd;
            }
            if (!name.empty()) {
                m_entries[name] = Entry{text.substr(at, valueEnd - at), changed};
            }
        }
        start = end + 1;
    }
}

void GameConfig::LoadIfNeeded() {
    if (m_loaded) {
        return;
    }
    const std::string folder = FolderPath(m_directory);
    for (const std::string& name :
         ListFiles(folder, [](const std::string& lower) { return EndsWith(lower, ".kcf"); })) {
        std::string text;
        if (ReadFile(folder + "/" + name, text)) {
            // What the run-once file holds is marked changed, so the next Save writes it again
            // instead of losing it.
            ParseFile(text, Lower(name) == Lower(kRunOnceFile));
        }
    }
    for (const auto& [name, value] : kSafeDefaults) {
        // emplace leaves an existing name alone, so a value from a file wins over the default.
        m_entries.emplace(name, Entry{value, true});
    }
    m_loaded = true;
}

bool GameConfig::Get(const std::string& name, std::string& value) {
    LoadIfNeeded();
    auto found = m_entries.find(name);
    if (found == m_entries.end()) {
        return false;
    }
    value = found->second.value;
    return true;
}

// Changes known settings only: a name that neither a file nor the defaults define gives false and
// is not added. Setting the value it already has leaves the flag as it is.
bool GameConfig::Set(const std::string& name, const std::string& value) {
    LoadIfNeeded();
    auto found = m_entries.find(name);
    if (found == m_entries.end()) {
        return false;
    }
    if (found->second.value != value) {
        found->second.value = value;
        found->second.changed = true;
    }
    return true;
}

bool GameConfig::Save() {
    std::string text;
    for (const auto& [name, entry] : m_entries) {
        // Entries read from other files and left alone are not repeated. When no entry is flagged,
        // the run-once file is removed, so that old values in it do not come back.
        if (entry.changed) {
            text += "SET " + name + " \"" + entry.value + "\"\n";
        }
    }
    const std::string path = FolderPath(m_directory) + "/" + kRunOnceFile;
    if (text.empty()) {
        (void)File::Delete(path.c_str());  // none there is as good
        return true;
    }
    return WriteFile(path, text, File::kOpenWriteNew);
}

void GameConfig::ResetAll() {
    m_loaded = false;
    const std::string folder = FolderPath(m_directory);
    for (const char* name : {kConfigFile, kRunOnceFile}) {
        const std::string path = folder + "/" + name;
        if (File::IsFile(path.c_str())) {
            (void)File::Delete(path.c_str());  // a file that stays is read again below
        }
    }
    // Has to come before the load: the defaults fill only names that are absent, and old entries
    // would otherwise stay in place with their values.
    m_entries.clear();
    LoadIfNeeded();
}

bool WriteConfigLocale(const std::string& gameDirectory, const std::string& localeCode) {
    if (!IsLocaleCode(localeCode)) {
        return false;
    }
    const std::string folder = FolderPath(gameDirectory);
    if (!File::IsDirectory(folder.c_str()) && !File::CreateDirectory(folder.c_str(), true, false)) {
        return false;
    }
    const std::string path = folder + "/" + kConfigFile;
    File::Handle handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenWrite, handle)) {
        return false;
    }
    std::string text;
    // After a failed read nothing is written, since a partial text would cut off the rest of the
    // file.
    if (ReadAll(handle, text)) {
        const std::string line = kLocaleLineStart + localeCode + "\"\n";
        const size_t at = text.find(kLocaleLineStart);
        if (at != std::string::npos) {
            // The old line is replaced with its line end, because the new one brings its own. For
            // SET locale "enUS" the line end is 17 characters after the start, so 18 are replaced.
            // A last line without a line end is replaced up to the end of the text.
            const size_t lineEnd = text.find('\n', at);
            text.replace(at, lineEnd == std::string::npos ? std::string::npos : lineEnd + 1 - at, line);
        } else {
            // Appended as a line of its own, never glued to a last line without its line end.
            if (!text.empty() && text.back() != '\n') {
                text += '\n';
            }
            text += line;
        }
        (void)WriteAll(handle, text);  // the call reports the open, as the game's own tools do
    }
    (void)File::Close(handle);
    // Run-once files sort after Config.kcf and override it when loaded, so an old locale in one of
    // them would win over the line just written.
    SetConfigLocale(gameDirectory, localeCode);
    return true;
}

void SetConfigLocale(const std::string& gameDirectory, const std::string& localeCode) {
    if (!IsLocaleCode(localeCode)) {
        return;
    }
    const std::string folder = FolderPath(gameDirectory);
    // Covers each .kcf file whose name starts with "runonce", not only the launcher's own.
    auto isRunOnce = [](const std::string& lower) { return lower.rfind("runonce", 0) == 0 && EndsWith(lower, ".kcf"); };
    for (const std::string& name : ListFiles(folder, isRunOnce)) {
        const std::string path = folder + "/" + name;
        std::string text;
        if (!ReadFile(path, text)) {
            continue;
        }
        const size_t code = FindLocaleCode(text);
        // A file without a locale line is left as it is. The pattern and IsLocaleCode both demand
        // four letters, so the new code fits exactly over the old one and the rest of the text
        // does not move.
        if (code != std::string::npos) {
            text.replace(code, localeCode.size(), localeCode);
            (void)WriteFile(path, text,
                            File::kOpenWrite | File::kOpenExisting);  // a file that cannot be written keeps its text
        }
    }
}
