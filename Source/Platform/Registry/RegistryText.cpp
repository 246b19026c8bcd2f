/*
 * Turns a tree of registry keys and values into REGEDIT4 text and back. Writing walks the roots
 * recursively, printing a key's block before those of its subkeys. Reading joins continued lines
 * and turns the whole text into a list of steps, and touches the tree only after the last line has
 * parsed. Both directions must agree on quoting, hex layout and the security line. Lookups use
 * folded names, while a key or value keeps the spelling it was created with.
 */
#include "Platform/Registry/RegistryText.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "Platform/File/Path.h"
#include "Platform/Registry/Registry.h"

namespace Platform::RegistryText {
namespace {

// The order must match kClassesRoot, kCurrentUser and kLocalMachine, which index this table.
// Reading compares the names with case.
const char* const kRootNames[kRootCount] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};
const char kHeader[] = "REGEDIT4";
constexpr size_t kBytesPerLine = 25;

// One step of a text: a key to make or delete, a security text, or a value to set or delete.
struct Step {
    enum Kind { MakeKey, DeleteKey, Security, SetValue, DeleteValue } kind;
    int root;
    std::vector<Name> path;
    std::string security;
    Value value;
};

// Both ranges have their capitals 32 below, so 0x61 becomes 0x41 and 0xE9 becomes 0xC9. 0xF7 is
// the division sign, and 0xFF is left alone because its capital lies outside Latin-1.
WCHAR FoldUnit(WCHAR c) {
    if (c >= u'a' && c <= u'z')
        return static_cast<WCHAR>(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<WCHAR>(c - 32);
    return c;
}

// Escapes the two characters that ReadQuoted treats specially, so C:\a is written as "C:\\a".
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// A REG_SZ that the quoted form gives back byte for byte: whole UTF-16 units, one terminating
// zero at the end and none before it, no unpaired surrogate, no line break.
bool IsPlainText(const Value& value, std::string& utf8) {
    if (value.type != REG_SZ || value.data.size() < 2 || value.data.size() % 2 != 0)
        return false;
    Name units(value.data.size() / 2, u'\0');
    std::memcpy(&units[0], value.data.data(), value.data.size());
    if (units.back() != 0)
        return false;
    units.pop_back();
    for (size_t i = 0; i < units.size(); ++i) {
        const WCHAR c = units[i];
        // Lines splits at line feeds without regard to quotes, so a break inside a value would cut
        // it in two.
        if (c == 0 || c == u'\n' || c == u'\r')
            return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    utf8 = ToUtf8(units);
    return true;
}

// Tries the readable forms first and falls back to a byte list, which fits any type and length,
// even none. The bytes 01 ff of type 7 give hex(7):01,ff.
std::string FormatData(const Value& value) {
    std::string text;
    if (IsPlainText(value, text))
        return Quote(text);
    char buffer[32];
    if (value.type == REG_DWORD && value.data.size() == 4) {
        DWORD number;
        std::memcpy(&number, value.data.data(), 4);
        std::snprintf(buffer, sizeof(buffer), "dword:%08x", number);
        return buffer;
    }
    if (value.type == REG_BINARY)
        text = "hex:";
    else {
        std::snprintf(buffer, sizeof(buffer), "hex(%x):", value.type);
        text = buffer;
    }
    for (size_t i = 0; i < value.data.size(); ++i) {
        // The separator goes before each byte but the first. After every 25 bytes it also holds a
        // backslash, a line feed and an indent, which Lines takes out again.
        if (i > 0)
            text += i % kBytesPerLine == 0 ? ",\\\n  " : ",";
        std::snprintf(buffer, sizeof(buffer), "%02x", value.data[i]);
        text += buffer;
    }
    return text;
}

// The path comes from the caller because a root is printed under its HKEY name, not its name
// field. With header false the key's own block is left out but its subkeys are still visited;
// these get a header even when empty, so that reading makes them again.
void FormatKey(const Key& key, const std::string& path, bool header, std::string& out) {
    if (header) {
        out += "[" + path + "]\n";
        if (!key.security.empty())
            out += ";security=" + key.security + "\n";
        for (const Value& value : key.values)
            out += (value.name.empty() ? std::string("@") : Quote(ToUtf8(value.name))) + "=" + FormatData(value) + "\n";
        out += "\n";
    }
    for (const auto& entry : key.subkeys)
        FormatKey(*entry.second, path + "\\" + ToUtf8(entry.second->name), true, out);
}

// Reads a quoted text at text[at] (the opening quote), leaving at after the closing one.
bool ReadQuoted(const std::string& text, size_t& at, std::string& out) {
    if (at >= text.size() || text[at] != '"')
        return false;
    out.clear();
    for (++at; at < text.size(); ++at) {
        char c = text[at];
        if (c == '"') {
            ++at;
            return true;
        }
        // An escape takes the next character as it stands, so \" does not end the text and \n is
        // just the letter n.
        if (c == '\\' && at + 1 < text.size())
            c = text[++at];
        out.push_back(c);
    }
    return false;
}

// Takes one or two digits per byte, with blanks around them. An empty list gives no bytes, a
// trailing comma is accepted, and two bytes without a comma between them are refused.
bool ReadHexBytes(const std::string& text, std::vector<BYTE>& bytes) {
    bytes.clear();
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        if (at == text.size())
            break;
        unsigned byte = 0;
        int digits = 0;
        while (at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])) && digits < 3) {
            byte = byte * 16 +
                   static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(text[at]))
                                             ? text[at] - '0'
                                             : (std::tolower(static_cast<unsigned char>(text[at])) - 'a' + 10));
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 2)
            return false;
        bytes.push_back(static_cast<BYTE>(byte));
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        if (at < text.size() && text[at++] != ',')
            return false;
    }
    return true;
}

// Both callers allow 8 digits, which is as much as a DWORD holds. 1f is read as 1 * 16 + 15 = 31.
bool ReadHexNumber(const std::string& text, size_t maxDigits, DWORD& number) {
    if (text.empty() || text.size() > maxDigits)
        return false;
    number = 0;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        number = number * 16 + static_cast<DWORD>(std::isdigit(static_cast<unsigned char>(c))
                                                      ? c - '0'
                                                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    return true;
}

bool ReadData(const std::string& text, Step& step) {
    Value& value = step.value;
    if (text == "-") {
        step.kind = Step::DeleteValue;
        return true;
    }
    step.kind = Step::SetValue;
    if (!text.empty() && text[0] == '"') {
        size_t at = 0;
        std::string utf8;
        if (!ReadQuoted(text, at, utf8) || at != text.size())
            return false;
        Name units = ToWide(utf8);
        // The quoted form leaves out the terminating zero, so it is put back: "ab" gives three
        // units, six bytes.
        units.push_back(0);
        value.type = REG_SZ;
        value.data.resize(units.size() * 2);
        std::memcpy(value.data.data(), units.data(), value.data.size());
        return true;
    }
    if (text.compare(0, 6, "dword:") == 0) {
        DWORD number;
        if (!ReadHexNumber(text.substr(6), 8, number))
            return false;
        value.type = REG_DWORD;
        value.data.resize(4);
        std::memcpy(value.data.data(), &number, 4);
        return true;
    }
    if (text.compare(0, 4, "hex:") == 0) {
        value.type = REG_BINARY;
        return ReadHexBytes(text.substr(4), value.data);
    }
    if (text.compare(0, 4, "hex(") == 0) {
        const size_t close = text.find("):");
        // In hex(7):01 the mark is found at 5, so the one digit at 4 is the type and the list
        // starts at 7.
        return close != std::string::npos && ReadHexNumber(text.substr(4, close - 4), 8, value.type) &&
               ReadHexBytes(text.substr(close + 2), value.data);
    }
    return false;
}

// Splits HKEY_CURRENT_USER\A\B into root 1 and the names A and B; a root name alone gives an empty
// path. Doubled or trailing backslashes fail, and both outputs may have changed by then.
bool ReadKeyPath(const std::string& text, int& root, std::vector<Name>& path) {
    const size_t slash = text.find('\\');
    const std::string rootName = text.substr(0, slash);
    root = -1;
    for (int i = 0; i < kRootCount; ++i) {
        if (rootName == kRootNames[i])
            root = i;
    }
    if (root < 0)
        return false;
    path.clear();
    size_t at = slash;
    while (at != std::string::npos) {
        const size_t next = text.find('\\', at + 1);
        const std::string name = text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (name.empty())
            return false;
        path.push_back(ToWide(name));
        at = next;
    }
    return true;
}

// Joins continuation lines (a hex list ending with a backslash) and drops line ends.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string pending;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!pending.empty()) {
            const size_t first = line.find_first_not_of(" \t");
            line = pending + (first == std::string::npos ? std::string() : line.substr(first));
            pending.clear();
        }
        // The joined text still holds =hex, so a list may run over many lines. Without that test,
        // another line ending in a backslash would swallow the next one.
        if (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos) {
            line.pop_back();
            pending = line;
        } else {
            lines.push_back(line);
        }
        at = end + 1;
    }
    if (!pending.empty())
        lines.push_back(pending);
    return lines;
}

// A key line sets root and path, and the security and value lines below it take copies. inKey is
// false before the first key and after a deleted one, where such lines make the text malformed.
bool ReadSteps(const std::string& text, std::vector<Step>& steps) {
    const std::vector<std::string> lines = Lines(text);
    size_t index = 0;
    while (index < lines.size() && lines[index].empty())
        ++index;
    if (index == lines.size() || lines[index] != kHeader)
        return false;
    bool inKey = false;
    int root = 0;
    std::vector<Name> path;
    for (++index; index < lines.size(); ++index) {
        const std::string& line = lines[index];
        if (line.empty())
            continue;
        Step step{Step::MakeKey, root, path, std::string(), Value{}};
        if (line[0] == '[') {
            if (line.back() != ']')
                return false;
            const bool remove = line.size() > 2 && line[1] == '-';
            if (!ReadKeyPath(line.substr(remove ? 2 : 1, line.size() - (remove ? 3 : 2)), root, path))
                return false;
            steps.push_back({remove ? Step::DeleteKey : Step::MakeKey, root, path, std::string(), Value{}});
            inKey = !remove;
            continue;
        }
        // Must come before the general comment skip below, since this line starts with a semicolon
        // too.
        if (line.compare(0, 10, ";security=") == 0) {
            if (!inKey)
                return false;
            step.kind = Step::Security;
            step.security = line.substr(10);
            // A descriptor is printable text; a control character (a stray carriage return) would
            // not survive the file's next write.
            for (const char c : step.security)
                if (static_cast<unsigned char>(c) < 0x20)
                    return false;
            steps.push_back(step);
            continue;
        }
        if (line[0] == ';')
            continue;
        if (!inKey)
            return false;
        size_t at = 0;
        std::string name;
        if (line[0] == '@')
            at = 1;
        else if (!ReadQuoted(line, at, name))
            return false;
        if (at >= line.size() || line[at] != '=')
            return false;
        step.value.name = ToWide(name);
        if (!ReadData(line.substr(at + 1), step))
            return false;
        steps.push_back(step);
    }
    return true;
}

// Find must come before Add, because Add replaces a subkey already stored under that name, with
// everything below it. An empty path gives the root.
Key* MakePath(Tree& tree, int root, const std::vector<Name>& path) {
    Key* key = &tree.roots[root];
    for (const Name& name : path) {
        Key* next = key->Find(name);
        key = next ? next : key->Add(name);
    }
    return key;
}

}  // namespace

Name Fold(const Name& name) {
    Name folded(name);
    for (WCHAR& c : folded)
        c = FoldUnit(c);
    return folded;
}

Key* Key::Find(const Name& child) const {
    auto found = subkeys.find(Fold(child));
    return found == subkeys.end() ? nullptr : found->second.get();
}

// The map uses the folded name and the key keeps the given spelling. Each key has its own
// allocation, so the returned pointer survives the adding of siblings.
Key* Key::Add(const Name& child) {
    std::unique_ptr<Key>& slot = subkeys[Fold(child)];
    slot.reset(new Key);
    slot->name = child;
    return slot.get();
}

bool Key::Remove(const Name& child) {
    return subkeys.erase(Fold(child)) != 0;
}

// The pointer leads into the values vector, so adding or removing a value can invalidate it.
const Value* Key::FindValue(const Name& value) const {
    const Name folded = Fold(value);
    for (const Value& candidate : values) {
        if (Fold(candidate.name) == folded)
            return &candidate;
    }
    return nullptr;
}

// An existing value keeps its place and the spelling of its name; type and data are replaced.
void Key::SetValue(const Name& value, DWORD type, const std::vector<BYTE>& data) {
    if (Value* existing = const_cast<Value*>(FindValue(value))) {
        existing->type = type;
        existing->data = data;
        return;
    }
    values.push_back({value, type, data});
}

bool Key::RemoveValue(const Name& value) {
    const Name folded = Fold(value);
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (Fold(it->name) == folded) {
            values.erase(it);
            return true;
        }
    }
    return false;
}

std::string Format(const Tree& tree) {
    std::string out = std::string(kHeader) + "\n\n";
    // A root gets a block of its own just when it has values; otherwise the text goes straight to
    // its subkeys.
    for (int root = 0; root < kRootCount; ++root)
        FormatKey(tree.roots[root], kRootNames[root], !tree.roots[root].values.empty(), out);
    return out;
}

bool Apply(const std::string& text, Tree& tree) {
    std::vector<Step> steps;
    // Parsing ends before the first change, which is what leaves the tree as it was on failure.
    // The steps then run in text order, so one text can delete a key and make it again.
    if (!ReadSteps(text, steps))
        return false;
    for (const Step& step : steps) {
        switch (step.kind) {
        case Step::MakeKey:
            MakePath(tree, step.root, step.path);
            break;
        case Step::DeleteKey:
            if (step.path.empty()) {
                // The root's slot is fixed, so it is emptied instead of removed, which drops its
                // subkeys, values and security.
                tree.roots[step.root] = Key();
            } else {
                // Walks with Find, not MakePath, so that deleting an absent key makes no parents.
                // For A\B\C the loop stops at B, and C goes with everything below it.
                Key* owner = &tree.roots[step.root];
                for (size_t i = 0; owner && i + 1 < step.path.size(); ++i)
                    owner = owner->Find(step.path[i]);
                if (owner)
                    owner->Remove(step.path.back());
            }
            break;
        case Step::Security:
            MakePath(tree, step.root, step.path)->security = step.security;
            break;
        case Step::SetValue:
            MakePath(tree, step.root, step.path)->SetValue(step.value.name, step.value.type, step.value.data);
            break;
        case Step::DeleteValue:
            MakePath(tree, step.root, step.path)->RemoveValue(step.value.name);
            break;
        }
    }
    return true;
}

// Starting from an empty tree keeps keys that the text does not name from lingering in the result.
bool Parse(const std::string& text, Tree& tree) {
    Tree fresh;
    if (!Apply(text, fresh))
        return false;
    tree = std::move(fresh);
    return true;
}

}  // namespace Platform::RegistryText
