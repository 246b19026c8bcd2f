#pragma once
// The result of nearly every installer operation: a level and a message. Statuses combine by one
// rule: a newer status replaces the kept one when its level is at least as high, so the most
// severe wins and, among equally severe ones, the latest. A status is never dropped unread: where
// ignoring one is right, the call says so with (void) and why.
#include <cstdint>
#include <string>
#include <vector>

class [[nodiscard]] InstallerStatus {
public:
    enum Level : int32_t { SUCCESS = 0, MESSAGE = 1, WARNING = 2, ERROR = 3, CANCEL = 4 };

    InstallerStatus() = default;
    InstallerStatus(Level level, std::string message) : m_level(level), m_message(std::move(message)) {}

    static InstallerStatus Message(std::string text) { return {MESSAGE, std::move(text)}; }
    static InstallerStatus Warning(std::string text) { return {WARNING, std::move(text)}; }
    static InstallerStatus Error(std::string text) { return {ERROR, std::move(text)}; }
    static InstallerStatus Error(const char* text) { return {ERROR, text ? text : ""}; }
    static InstallerStatus Cancel(std::string text) { return {CANCEL, std::move(text)}; }
    static InstallerStatus Cancel(const char* text) { return {CANCEL, text ? text : ""}; }

    Level GetLevel() const { return m_level; }
    std::string GetMessage() const { return m_message; }
    const std::string& Text() const { return m_message; }
    bool IsFailure() const { return m_level >= ERROR; }

    // other replaces this status when its level is at least this one's.
    InstallerStatus& Merge(const InstallerStatus& other) {
        if (other.m_level >= m_level) {
            *this = other;
        }
        return *this;
    }

private:
    Level m_level = SUCCESS;
    std::string m_message;
};

using StatusList = std::vector<InstallerStatus>;

// True when any status of the list is ERROR or CANCEL.
bool ContainsFailure(const StatusList& list);

// The system's codes for a disk without room for a write.
bool IsDiskFull(uint32_t error);
// What every writer of the install says of a full disk, the registry as the staged files: in the
// player's words what could not be written (the name; an empty name is the registry) and the room
// to make, then in brackets, which the message window leaves out and the log keeps, the write's
// own account: "The file <name> could not be written to the disk: the disk is full, and the file
// needs 4096 bytes there, Windows error 112" from ("the file", name).
std::string DiskFullText(const char* what, const std::string& name, uint64_t bytesNeeded, uint32_t error);
