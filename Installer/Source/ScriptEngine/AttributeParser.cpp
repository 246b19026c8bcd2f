/*
 * Turns attribute names and keyword values into integers and holds the rules for the conflict and
 * uninstall attributes. A KeywordTable maps a name to a number, which is either an enumerated
 * value or, in AttributeParser, an index into the handlers. The two value classes look their
 * keyword up in a table built on first use, then answer questions about it with a status, so a bad
 * script surfaces as an error and not as a silent default.
 */
#include "ScriptEngine/AttributeParser.h"

#include "Services/TextUtils.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"

// A null name ends the list early, and pairs after it are not added.
void KeywordTable::Init(std::initializer_list<std::pair<const char*, int32_t>> entries) {
    for (const auto& entry : entries) {
        if (!entry.first) {
            return;
        }
        (void)Add(entry.first, entry.second);  // a repeated name keeps its first value
    }
}

bool KeywordTable::Add(const char* name, int32_t value) {
    if (m_values.count(SharedString::Borrow(name)) != 0) {
        return false;
    }
    m_values.emplace(SharedString::Own(name), value);
    return true;
}

// A miss leaves value untouched. The callers here count on that: they store their default first
// and pass the same variable in.
bool KeywordTable::Lookup(const char* name, int32_t& value) const {
    auto found = m_values.find(SharedString::Borrow(name));
    if (found == m_values.end()) {
        return false;
    }
    value = found->second;
    return true;
}

InstallerStatus UnrecognizedAttribute(const char* name) {
    return InstallerStatus::Error(
        FormatString("Unrecognized attribute \"%s\". (AttributeParser::Parse)", name ? name : ""));
}

namespace {

const KeywordTable& ConflictKeywords() {
    static const KeywordTable table = [] {
        KeywordTable built;
        // These numbers are written straight into ConflictResolution::resolution, so they must
        // equal that class's enumerators; the uninstall table is tied to UninstallInfo in the same
        // way.
        built.Init({{"warn", 0}, {"already_installed", 1}, {"replace", 2}, {"overlay_folders", 3}});
        return built;
    }();
    return table;
}

const KeywordTable& UninstallKeywords() {
    static const KeywordTable table = [] {
        KeywordTable built;
        built.Init({{"normal", 0}, {"skip", 1}, {"defer", 2}, {"recursive", 3}});
        return built;
    }();
    return table;
}

}  // namespace

// "replace/Old copy found" gives kReplace and the message "Old copy found". An unknown keyword
// still fills the message, leaves the resolution at kWarn and returns an error.
InstallerStatus ConflictResolution::Parse(const char* text) {
    const std::string keyword = GetDelimitedField(text, '/', 0);
    resolution = kWarn;
    const bool found = ConflictKeywords().Lookup(keyword.c_str(), resolution);
    message = GetDelimitedField(text, '/', 1);
    if (!found) {
        return InstallerStatus::Error(
            FormatLocalized("Unrecognized conflict resolution \"%s\". {ContactTechSupport} (ConflictResolution::Parse)",
                            text ? text : ""));
    }
    return InstallerStatus();
}

// Decides about one existing file, in order of severity. already_installed and overlay_folders are
// refused whatever the file is like, a read-only file is refused next, even for replace, and only
// then does replace pass silently while warn returns a warning. The script's own message takes the
// place of the standard text, except for the read-only and overlay errors.
InstallerStatus ConflictResolution::ReplaceFile(const char* path, bool readOnly) const {
    const std::string shown = ToBackslashes(path ? path : "");
    switch (resolution) {
    case kAlreadyInstalled:
        if (!message.empty()) {
            return InstallerStatus::Error(message);
        }
        return InstallerStatus::Error(
            FormatLocalized("{%sAlreadyInstalled}", InstallerProductData.Expand("{DisplayProductName}").c_str()));
    case kOverlayFolders:
        return InstallerStatus::Error(
            FormatLocalized("Folder-overlay isn't a valid file conflict resolution strategy. {ContactTechSupport} "
                            "(ConflictResolution::ReplaceFile)"));
    default:
        break;
    }
    if (readOnly) {
        return InstallerStatus::Error(FormatLocalized("{File%sIsReadOnly}", shown.c_str()));
    }
    if (resolution == kReplace) {
        return InstallerStatus();
    }
    if (!message.empty()) {
        return InstallerStatus::Warning(message);
    }
    return InstallerStatus::Warning(FormatLocalized("{File%sWillBeOverwritten}", shown.c_str()));
}

// An unknown keyword returns an error and leaves the type at kNormal, not at its earlier value.
InstallerStatus UninstallInfo::SetUninstallType(const char* text) {
    type = kNormal;
    if (!UninstallKeywords().Lookup(text, type)) {
        return InstallerStatus::Error(FormatLocalized(
            "Unrecognized uninstall type \"%s\". {ContactTechSupport} (UninstallInfo::SetUninstallType)",
            text ? text : ""));
    }
    return InstallerStatus();
}

InstallerStatus UninstallInfo::ValidateForFile() const {
    if (type == kRecursive) {
        return InstallerStatus::Error(
            FormatLocalized("You can only use recursive uninstallation on folders. {ContactTechSupport} "
                            "(UninstallInfo::ValidateForFile)"));
    }
    if (!message.empty()) {
        return InstallerStatus::Error(FormatLocalized(
            "You can only assign a message (such as \"%s\") to a recursively uninstalled folder. {ContactTechSupport} "
            "(UninstallInfo::ValidateForFile)",
            message.c_str()));
    }
    return InstallerStatus();
}

// A folder accepts each uninstall type, but a message only together with kRecursive, the one type
// for which GetXmlAttributes writes it out.
InstallerStatus UninstallInfo::ValidateForFolder() const {
    if (!message.empty() && type != kRecursive) {
        return InstallerStatus::Error(FormatLocalized(
            "You can only assign a message (such as \"%s\") to a recursively uninstalled folder. {ContactTechSupport} "
            "(UninstallInfo::ValidateForFolder)",
            message.c_str()));
    }
    return InstallerStatus();
}

// kNormal gives an empty string, so the absence of a type attribute stands for the normal case.
// The message is escaped because it may hold quotes or markup characters.
std::string UninstallInfo::GetXmlAttributes() const {
    switch (type) {
    case kSkip:
        return "type=\"skip\"";
    case kDefer:
        return "type=\"defer\"";
    case kRecursive:
        if (message.empty()) {
            return "type=\"recursive\"";
        }
        return FormatString("type=\"recursive\" option_message=\"%s\"", XmlEscape(message).c_str());
    default:
        return std::string();
    }
}
