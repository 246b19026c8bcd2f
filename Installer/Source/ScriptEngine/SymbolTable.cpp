/*
 * Keeps named texts and puts them into strings at {name} placeholders. Two maps hold the values:
 * m_current is what lookups read and m_defined is what RestoreDefined goes back to, so Define
 * writes to both and Set to the first alone. ReadTable fills both from lines of a key and a value.
 * What stands in for an unknown name is decided by MissingKeyText, which the derived tables answer
 * in their own ways.
 */
#include "ScriptEngine/SymbolTable.h"

#include "Application/TextUtils.h"
#include "Patching/TextLineReader.h"

class InstallerLocalization InstallerLocalization;
class PageLocalization PageLocalization;
class PageVisuals PageVisuals;
class InstallerProductData InstallerProductData;
class InstallerProductDefs InstallerProductDefs;
class Symbols Symbols;

SymbolTable::SymbolTable() : m_use("SymbolTable", {"Halvorix::Memory"}) {}

bool SymbolTable::Has(const char* name) const { return Find(name) != nullptr; }

const std::string* SymbolTable::Find(const char* name) const {
    auto found = m_current.find(SharedString::Borrow(name));
    return found == m_current.end() ? nullptr : &found->second;
}

// Replaces placeholders from left to right in one pass. With A set to "{B}", "x{A}y" has open 1
// and close 3, becomes "x{B}y", and the search goes on at 1 + 3 = 4. An inserted value is thus not
// expanded in turn, and one that names itself cannot loop. A '{' without a later '}' stays as it
// is.
std::string SymbolTable::Expand(const char* text) const {
    std::string result = text ? text : "";
    size_t from = 0;
    for (;;) {
        size_t open = result.find('{', from);
        if (open == std::string::npos) {
            return result;
        }
        size_t close = result.find('}', open + 1);
        if (close == std::string::npos) {
            return result;
        }
        std::string name = result.substr(open + 1, close - open - 1);
        const std::string* value = Find(name.c_str());
        std::string replacement = value ? *value : MissingKeyText(name);
        result.replace(open, close - open + 1, replacement);
        from = open + replacement.size();
    }
}

namespace {

void Store(SymbolTable::Map& map, const char* name, const std::string& value) {
    auto found = map.find(SharedString::Borrow(name));
    if (found != map.end()) {
        found->second = value;
    } else {
        map.emplace(SharedString::Own(name), value);
    }
}

}  // namespace

void SymbolTable::Define(const char* name, const std::string& value) {
    Store(m_current, name, value);
    Store(m_defined, name, value);
}

void SymbolTable::Set(const char* name, const std::string& value) { Store(m_current, name, value); }

void SymbolTable::RestoreDefined() { m_current = m_defined; }

void SymbolTable::Clear() {
    m_current.clear();
    m_defined.clear();
}

InstallerStatus SymbolTable::ReadTable(TextLineReader& reader) {
    InstallerStatus status;
    while (!reader.AtEnd()) {
        reader.SkipWhitespace();
        std::string key = reader.ReadToken();
        std::string value = reader.ReadLine();
        // The rest of the line is already read here, so a blank or '#' line is passed over whole.
        if (key.empty() || key[0] == '#') {
            continue;
        }
        // The first value of a key wins, also against one from an earlier table or from Set.
        if (Has(key.c_str())) {
            status.Merge(InstallerStatus::Warning(FormatString(
                "A symbol table contains multiple entries with the key \"%1$s\". (SymbolTable::ReadTable)", key.c_str())));
            continue;
        }
        Define(key.c_str(), value);
    }
    return status;
}

std::string SymbolTable::MissingKeyText(const std::string& name) const { return "{" + name + "}"; }

std::string LocalizationTable::MissingKeyText(const std::string& name) const { return "<" + name + ">"; }

std::string InstallerProductData::MissingKeyText(const std::string& name) const {
    // GetInstallerTitle relies on this default when no product name is defined; other unknown
    // names vanish from the text.
    return name == "DisplayProductName" ? "Halvorix Updater" : std::string();
}

std::string InstallerTomeSymbolTable::MissingKeyText(const std::string&) const { return "?"; }

std::string GetInstallerTitle() {
    if (InstallerProductData.Has("OverrideTitle")) {
        return InstallerProductData.Expand("{OverrideTitle}");
    }
    return InstallerProductData.Expand("{DisplayProductName}");
}
