#pragma once
// Operations that change no file: `flunk`, `warn` and `log` put a fixed status into the
// validating pass, `progress` sets the progress dialog's text, `launch_on_shutdown` names the
// program to start when the installer ends, and `pad_install_size` reserves disk space.
#include <cstdint>
#include <string>

#include "ScriptEngine/FileOperation.h"

class Message : public FileOperation {
public:
    InstallerStatus Validate() override { return status; }
    InstallerStatus Execute() override { return ReturnEmptyStatus(); }
    // The status of the level of the class, with the text.
    virtual InstallerStatus SetMessage(const char* text) = 0;
    InstallerStatus SetMessageAttribute(const char* value);

    InstallerStatus status;
};

class Flunk : public Message {
public:
    static const AttributeParser<Flunk>& Table();
    InstallerStatus SetMessage(const char* text) override;
};

class Warn : public Message {
public:
    static const AttributeParser<Warn>& Table();
    InstallerStatus SetMessage(const char* text) override;
};

namespace Installer {
class Log : public Message {
public:
    static const AttributeParser<Log>& Table();
    InstallerStatus SetMessage(const char* text) override;
};
}  // namespace Installer

class ProgressMessage : public FileOperation {
public:
    static const AttributeParser<ProgressMessage>& Table();
    InstallerStatus SetText(const char* value);
    InstallerStatus Validate() override { return ReturnEmptyStatus(); }
    InstallerStatus Execute() override;

    std::string message;
};

class LaunchOnShutdown : public FileOperation {
public:
    static const AttributeParser<LaunchOnShutdown>& Table();
    InstallerStatus SetPath(const char* value);
    InstallerStatus Validate() override;
    InstallerStatus Execute() override { return ReturnEmptyStatus(); }
    InstallerStatus Postflight() override;

    std::string path;
    bool skip = false;
};

class PadInstallSize : public FileOperation {
public:
    static constexpr uint32_t kMaxMegabytes = 4000;

    static const AttributeParser<PadInstallSize>& Table();
    InstallerStatus SetMegabytes(const char* value);
    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus Execute() override { return ReturnEmptyStatus(); }

    uint32_t megabytes = 0xFFFFFFFF;  // not given
};
