/*
 * Turns script attributes into stored fields first and acts on them in later passes. The three
 * message classes share one attribute setter, which expands the text and calls the class's own
 * SetMessage; the status built there waits in the object until Validate hands it out. Progress
 * text is posted at Execute, the program to launch is recorded at Postflight, and padding only
 * adds to the disk space figure.
 */
#include "ScriptEngine/MessageOperations.h"

#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/ProgressModel.h"
#include "Services/Localization.h"
#include "ScriptEngine/PathOperations.h"
#include "Services/SymbolTable.h"

namespace {

std::string Expanded(const char* value) {
    return ::Symbols.Expand(value ? value : "");
}

// A message is shown and logged as the user reads it: a token that is no script variable is a
// text of the localization.
std::string Localized(const char* value) {
    return ::Symbols.Expand(value ? value : "", ::InstallerLocalization);
}

// Each T gets its own static table, built on first use. The setter is inherited from Message and
// reaches the right level through the virtual SetMessage.
template <class T>
const AttributeParser<T>& MessageTable() {
    static const AttributeParser<T> table({{"message", &T::SetMessageAttribute}});
    return table;
}

}  // namespace

InstallerStatus Message::SetMessageAttribute(const char* value) {
    return SetMessage(Localized(value).c_str());
}

const AttributeParser<Flunk>& Flunk::Table() {
    return MessageTable<Flunk>();
}

InstallerStatus Flunk::SetMessage(const char* text) {
    // Stored, not returned: setting the attribute succeeded, and the error comes out in Validate.
    status = InstallerStatus::Error(text);
    return InstallerStatus();
}

const AttributeParser<Warn>& Warn::Table() {
    return MessageTable<Warn>();
}

InstallerStatus Warn::SetMessage(const char* text) {
    status = InstallerStatus::Warning(text);
    return InstallerStatus();
}

const AttributeParser<Installer::Log>& Installer::Log::Table() {
    return MessageTable<Installer::Log>();
}

InstallerStatus Installer::Log::SetMessage(const char* text) {
    status = InstallerStatus::Message(text);
    return InstallerStatus();
}

const AttributeParser<ProgressMessage>& ProgressMessage::Table() {
    static const AttributeParser<ProgressMessage> table({{"message", &ProgressMessage::SetText}});
    return table;
}

InstallerStatus ProgressMessage::SetText(const char* value) {
    message = Localized(value);
    return InstallerStatus();
}

InstallerStatus ProgressMessage::Execute() {
    PostProgressText(message, std::string(), 1);
    return InstallerStatus();
}

const AttributeParser<LaunchOnShutdown>& LaunchOnShutdown::Table() {
    static const AttributeParser<LaunchOnShutdown> table({{"path", &LaunchOnShutdown::SetPath}});
    return table;
}

InstallerStatus LaunchOnShutdown::SetPath(const char* value) {
    path = Expanded(value);
    return InstallerStatus();
}

InstallerStatus LaunchOnShutdown::Validate() {
    if (path.empty()) {
        return InstallerStatus::Error(
            FormatLocalized("Path not specified. {ContactTechSupport} (LaunchOnShutdown::Validate)"));
    }
    // Any non-empty option value skips the launch, even "0". Postflight relies on this having run.
    skip = !GetOptionString("skippostlaunch").empty();
    return InstallerStatus();
}

InstallerStatus LaunchOnShutdown::Postflight() {
    if (skip) {
        return InstallerStatus();
    }
    std::string full;
    // Resolved here rather than in SetPath, because an enclosing target sets targetPath anew in
    // each pass.
    InstallerStatus contained = ResolveScriptPath("launch_on_shutdown", ::InstallerState.targetPath, path, full);
    if (contained.IsFailure()) {
        return contained;
    }
    ::InstallerState.SetLaunchOnShutdown(full.c_str());
    return InstallerStatus();
}

const AttributeParser<PadInstallSize>& PadInstallSize::Table() {
    static const AttributeParser<PadInstallSize> table({{"megabytes", &PadInstallSize::SetMegabytes}});
    return table;
}

InstallerStatus PadInstallSize::SetMegabytes(const char* value) {
    megabytes = uint32_t(ReadScriptNumber(Expanded(value)));
    return InstallerStatus();
}

InstallerStatus PadInstallSize::Validate() {
    // Also catches a missing attribute, whose 0xFFFFFFFF is above 4000, and a negative one: "-1"
    // becomes 4294967295.
    if (megabytes > kMaxMegabytes) {
        return InstallerStatus::Error(FormatLocalized(
            "Amount of padding is unspecified or too large. {ContactTechSupport} (PadInstallSize::Validate)"));
    }
    return InstallerStatus();
}

InstallerStatus PadInstallSize::CalculateDiskSpaceAndInstallDuration() {
    installDuration = 0.0f;
    // The product is 32 bits wide and depends on the limit in Validate: 4000 gives 4194304000,
    // which fits, while 4096 would wrap to 0.
    diskSpace = megabytes * 1048576u;
    return InstallerStatus();
}
