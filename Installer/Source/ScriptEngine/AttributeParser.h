#pragma once
// Dispatch by name: the element names of the script parser and the attribute names of each
// operation class map to member handlers, and enumerated attribute values map to integers.
// Tables are built once, on the thread that parses the script, and only read afterwards.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Services/InstallerStatus.h"
#include "Services/SharedString.h"

class KeywordTable {
public:
    // Adds the pairs in order; a repeated name keeps its first value.
    void Init(std::initializer_list<std::pair<const char*, int32_t>> entries);
    // False, nothing changed, when the name is already there.
    bool Add(const char* name, int32_t value);
    bool Lookup(const char* name, int32_t& value) const;
    size_t Size() const { return m_values.size(); }

private:
    std::unordered_map<SharedString, int32_t, SharedString::Hash> m_values;
};

// The handlers of one class T: member functions taking the attribute's value (null for an end
// tag). A handler of a base class is a member of T too, so no offset is kept.
template <class T>
class AttributeParser {
public:
    using Handler = InstallerStatus (T::*)(const char* value);
    static constexpr size_t kMaxEntries = 1024;

    AttributeParser() = default;
    // Built at once, as BuildTable builds it: a class's table is one static of this kind.
    explicit AttributeParser(std::initializer_list<std::pair<const char*, Handler>> entries) { BuildTable(entries); }

    // Each name gets the next index in list order; the list ends at a null name, and names
    // beyond the 1024th are ignored.
    void BuildTable(std::initializer_list<std::pair<const char*, Handler>> entries) {
        FreeTable();
        for (const auto& entry : entries) {
            if (!entry.first || m_handlers.size() == kMaxEntries) {
                break;
            }
            Add(entry.first, entry.second);
        }
    }
    // One more entry; a name already there keeps its handler.
    void Add(const char* name, Handler handler) {
        if (m_handlers.size() < kMaxEntries && m_names.Add(name, int32_t(m_handlers.size()))) {
            m_handlers.push_back(handler);
        }
        m_built = true;
    }
    bool IsBuilt() const { return m_built; }
    size_t Size() const { return m_handlers.size(); }

    InstallerStatus Parse(T& object, const char* name, const char* value) const;
    // Every pair of Expat's NULL-terminated list in document order, merged; all are handled even
    // after an error.
    InstallerStatus ParseAll(T& object, const char** attributes) const {
        InstallerStatus status;
        for (size_t i = 0; attributes && attributes[i]; i += 2) {
            status.Merge(Parse(object, attributes[i], attributes[i + 1]));
        }
        return status;
    }
    InstallerStatus ParseAttributes(T& object, const char** attributes) const { return ParseAll(object, attributes); }
    void FreeTable() {
        m_names = KeywordTable();
        m_handlers.clear();
        m_built = false;
    }

private:
    KeywordTable m_names;
    std::vector<Handler> m_handlers;
    bool m_built = false;
};

// "Unrecognized attribute \"%s\". (AttributeParser::Parse)"
InstallerStatus UnrecognizedAttribute(const char* name);

template <class T>
InstallerStatus AttributeParser<T>::Parse(T& object, const char* name, const char* value) const {
    int32_t index = 0;
    if (!m_names.Lookup(name, index)) {
        return UnrecognizedAttribute(name);
    }
    return (object.*m_handlers[size_t(index)])(value);
}

// The value of a `conflict` attribute: what to do where a file already exists.
class ConflictResolution {
public:
    enum : int32_t { kWarn = 0, kAlreadyInstalled = 1, kReplace = 2, kOverlayFolders = 3 };

    // "keyword" or "keyword/message".
    InstallerStatus Parse(const char* text);
    InstallerStatus ReplaceFile(const char* path, bool readOnly) const;

    int32_t resolution = kWarn;
    std::string message;
};

// The value of an `uninstall` attribute.
class UninstallInfo {
public:
    enum : int32_t { kNormal = 0, kSkip = 1, kDefer = 2, kRecursive = 3 };

    InstallerStatus SetUninstallType(const char* text);
    bool ShouldUninstall() const { return type != kSkip; }
    InstallerStatus ValidateForFile() const;
    InstallerStatus ValidateForFolder() const;
    std::string GetXmlAttributes() const;

    int32_t type = kNormal;
    std::string message;
};
