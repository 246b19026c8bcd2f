#pragma once
// Symbol tables: names mapped to texts, and the expansion of {Name} tokens inside other texts.
// The tables differ only in what a name that is not in the table expands to. Tables are filled on
// the UI thread at start-up and while the install script is parsed, and only read afterwards.
#include <string>
#include <unordered_map>

#include "Services/InstallerStatus.h"
#include "Services/SharedString.h"
#include "System/Module/Using.h"

class TextLineReader;

class SymbolTable {
public:
    SymbolTable();
    virtual ~SymbolTable() = default;
    SymbolTable(const SymbolTable&) = delete;
    SymbolTable& operator=(const SymbolTable&) = delete;

    bool Has(const char* name) const;
    // The value, or null when the name is not in the table.
    const std::string* Find(const char* name) const;
    // Tokens are replaced left to right; inserted values are never scanned again, and an
    // unterminated '{' with everything after it stays as it is.
    std::string Expand(const char* text) const;
    std::string Expand(const std::string& text) const { return Expand(text.c_str()); }
    // The same, but false as soon as the result would grow beyond limit bytes.
    bool ExpandWithin(const char* text, size_t limit, std::string& out) const;
    // The same in one scan, but a name this table lacks takes what fallback gives it (its value
    // or its missing-key text).
    std::string Expand(const char* text, const SymbolTable& fallback) const;

    // Sets the value for good: RestoreDefined brings it back.
    void Define(const char* name, const std::string& value);
    // Sets the value until the next RestoreDefined.
    void Set(const char* name, const std::string& value);
    void RestoreDefined();
    void Clear();
    // Room for that many more names without rehashing.
    void Reserve(size_t more) { m_entries.reserve(m_entries.size() + more); }

    // One entry per line: the key is the first token, the value the rest of the line. Empty keys
    // and keys starting with '#' are skipped; a key already in the table keeps its first value and
    // gives a WARNING.
    InstallerStatus ReadTable(TextLineReader& reader);

    // The names that have a current value.
    size_t Size() const { return m_currentCount; }
    // Calls visit(name, value) for every current entry, in the table's own order.
    template <class Visit>
    void ForEach(Visit visit) const {
        for (const auto& entry : m_entries) {
            if (const std::string* value = entry.second.Current()) {
                visit(entry.first.Text(), *value);
            }
        }
    }

    virtual std::string MissingKeyText(const std::string& name) const;

private:
    // One entry holds both the defined value and a value set over it, so a load touches one map
    // and keeps one copy of each text.
    struct Entry {
        enum State : uint8_t { kNone, kDefined, kSet };
        std::string defined;
        std::string set;
        State state = kNone;
        bool hasDefined = false;
        const std::string* Current() const { return state == kDefined ? &defined : state == kSet ? &set : nullptr; }
    };
    template <class Replacement>
    static bool ExpandTokens(const char* text, size_t limit, const Replacement& replacement, std::string& out);
    Entry& Slot(const char* name);
    // Defines name unless it has a current value; false then.
    bool DefineNew(const std::string& name, std::string&& value);

    Using::ModuleUse m_use;
    std::unordered_map<SharedString, Entry, SharedString::Hash> m_entries;
    size_t m_currentCount = 0;
};

class Symbols : public SymbolTable {};
class InstallerProductDefs : public SymbolTable {};

class LocalizationTable : public SymbolTable {
public:
    std::string MissingKeyText(const std::string& name) const override;  // "<name>"
};
class InstallerLocalization : public LocalizationTable {};
class PageLocalization : public LocalizationTable {};
class PageVisuals : public LocalizationTable {};

class InstallerProductData : public SymbolTable {
public:
    // Empty, but "Halvorix Updater" for "DisplayProductName".
    std::string MissingKeyText(const std::string& name) const override;
};

class InstallerTomeSymbolTable : public SymbolTable {
public:
    std::string MissingKeyText(const std::string& name) const override;  // "?"
};

// The process-wide tables; each variable hides its class of the same name (write `class
// Symbols` for the type).
extern class InstallerLocalization InstallerLocalization;
extern class PageLocalization PageLocalization;
extern class PageVisuals PageVisuals;
extern class InstallerProductData InstallerProductData;
extern class InstallerProductDefs InstallerProductDefs;
extern class Symbols Symbols;

// "{OverrideTitle}" of the product data when it has one, else "{DisplayProductName}".
std::string GetInstallerTitle();
