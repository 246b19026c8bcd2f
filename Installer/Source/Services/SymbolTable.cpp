/*
 * Maps names to texts and replaces {Name} tokens with them. Every expansion runs through
 * ExpandTokens, which asks a callback for each name; a name without a value goes to the virtual
 * MissingKeyText, where the derived tables differ. Define, Set and DefineNew move an entry out of
 * kNone, and m_currentCount must rise with that step, since Size returns it. RestoreDefined undoes
 * what Set did.
 */
#include "Services/SymbolTable.h"

#include "Services/TextUtils.h"
#include "Services/TextLineReader.h"

class InstallerLocalization InstallerLocalization;
class PageLocalization PageLocalization;
class PageVisuals PageVisuals;
class InstallerProductData InstallerProductData;
class InstallerProductDefs InstallerProductDefs;
class Symbols Symbols;

SymbolTable::SymbolTable() : m_use("SymbolTable", {"Halvorix::Memory"}) {}

bool SymbolTable::Has(const char* name) const {
    return Find(name) != nullptr;
}

const std::string* SymbolTable::Find(const char* name) const {
    // A borrowed key spares an allocation per lookup; a null name is looked up as "".
    auto found = m_entries.find(SharedString::Borrow(name));
    return found == m_entries.end() ? nullptr : found->second.Current();
}

std::string SymbolTable::Expand(const char* text) const {
    std::string result;
    (void)ExpandWithin(text, std::string::npos, result);  // no limit: it always completes
    return result;
}

bool SymbolTable::ExpandWithin(const char* text, size_t limit, std::string& result) const {
    return ExpandTokens(
        text, limit,
        [this](const std::string& name) {
            const std::string* value = Find(name.c_str());
            return value ? *value : MissingKeyText(name);
        },
        result);
}

std::string SymbolTable::Expand(const char* text, const SymbolTable& fallback) const {
    std::string result;
    (void)ExpandTokens(
        text, std::string::npos,
        [&](const std::string& name) {
            const std::string* value = Find(name.c_str());
            if (value) {
                return *value;
            }
            value = fallback.Find(name.c_str());
            return value ? *value : fallback.MissingKeyText(name);
        },
        result);
    return result;
}

// With X = "{Y}", the text "a{X}b" becomes "a{Y}b" and the scan goes on at index 4, the "b", so
// values cannot cause endless expansion. A name runs from the first '{' to the next '}': "{a{b}"
// asks for "a{b".
template <class Replacement>
bool SymbolTable::ExpandTokens(const char* text, size_t limit, const Replacement& replacement, std::string& result) {
    result = text ? text : "";
    // The limit also holds for the raw text, even if expansion would shorten it.
    if (result.size() > limit) {
        return false;
    }
    size_t from = 0;
    for (;;) {
        size_t open = result.find('{', from);
        if (open == std::string::npos) {
            return true;
        }
        size_t close = result.find('}', open + 1);
        if (close == std::string::npos) {
            return true;
        }
        const std::string value = replacement(result.substr(open + 1, close - open - 1));
        // Checked before replacing: 10 bytes with a 4-byte token and a 7-byte value make 13. On
        // false, result holds the text as expanded so far.
        if (result.size() - (close - open + 1) + value.size() > limit) {
            return false;
        }
        result.replace(open, close - open + 1, value);
        from = open + value.size();
    }
}

// A new entry starts as kNone, so the caller must count it and give it a state.
SymbolTable::Entry& SymbolTable::Slot(const char* name) {
    auto found = m_entries.find(SharedString::Borrow(name));
    if (found == m_entries.end()) {
        found = m_entries.emplace(SharedString::Own(name), Entry()).first;
    }
    return found->second;
}

void SymbolTable::Define(const char* name, const std::string& value) {
    Entry& entry = Slot(name);
    m_currentCount += entry.state == Entry::kNone ? 1 : 0;
    entry.defined = value;
    entry.set.clear();
    entry.hasDefined = true;
    entry.state = Entry::kDefined;
}

// The defined value stays untouched beneath, ready for RestoreDefined.
void SymbolTable::Set(const char* name, const std::string& value) {
    Entry& entry = Slot(name);
    m_currentCount += entry.state == Entry::kNone ? 1 : 0;
    entry.set = value;
    entry.state = Entry::kSet;
}

bool SymbolTable::DefineNew(const std::string& name, std::string&& value) {
    // Keys are rarely repeated: make the owned key first and give it back for a repeat.
    auto inserted = m_entries.try_emplace(SharedString::Own(name));
    Entry& entry = inserted.first->second;
    if (entry.state != Entry::kNone) {
        return false;
    }
    // The value is moved from just on success; a repeat leaves the caller's string intact.
    entry.defined = std::move(value);
    entry.hasDefined = true;
    entry.state = Entry::kDefined;
    ++m_currentCount;
    return true;
}

// After Define A=1, Set A=2 and Set B=3, A is 1 again, B is erased and Size falls from 2 to 1.
void SymbolTable::RestoreDefined() {
    m_currentCount = 0;
    for (auto entry = m_entries.begin(); entry != m_entries.end();) {
        if (!entry->second.hasDefined) {
            entry = m_entries.erase(entry);
            continue;
        }
        entry->second.set.clear();
        entry->second.state = Entry::kDefined;
        ++m_currentCount;
        ++entry;
    }
}

void SymbolTable::Clear() {
    m_entries.clear();
    m_currentCount = 0;
}

InstallerStatus SymbolTable::ReadTable(TextLineReader& reader) {
    InstallerStatus status;
    while (!reader.AtEnd()) {
        reader.SkipWhitespace();
        std::string key = reader.ReadToken();
        // Read before the key is tested, so that a skipped line is consumed too.
        std::string value = reader.ReadLine();
        if (key.empty() || key[0] == '#') {
            continue;
        }
        if (!DefineNew(key, std::move(value))) {
            // Merged rather than returned, so reading goes on after a repeated key.
            status.Merge(InstallerStatus::Warning(
                FormatString("A symbol table contains multiple entries with the key \"%1$s\". (SymbolTable::ReadTable)",
                             key.c_str())));
        }
    }
    return status;
}

std::string SymbolTable::MissingKeyText(const std::string& name) const {
    return "{" + name + "}";
}

std::string LocalizationTable::MissingKeyText(const std::string& name) const {
    return "<" + name + ">";
}

std::string InstallerProductData::MissingKeyText(const std::string& name) const {
    return name == "DisplayProductName" ? "Halvorix Updater" : std::string();
}

std::string InstallerTomeSymbolTable::MissingKeyText(const std::string&) const {
    return "?";
}

std::string GetInstallerTitle() {
    if (InstallerProductData.Has("OverrideTitle")) {
        return InstallerProductData.Expand("{OverrideTitle}");
    }
    return InstallerProductData.Expand("{DisplayProductName}");
}
