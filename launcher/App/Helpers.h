#pragma once
// Small helpers of the launcher: files and archive members, registry texts, sizes for people,
// programs and processes, the browser, and the downloader's logging flags.
#include <cstdint>
#include <string>

namespace Launcher {

// The whole file as text; empty when it cannot be read.
std::string ReadTextFile(const std::string& path);
// A text value through the registry layer (current user, 261 bytes); empty when missing.
std::string ReadRegistryText(const char* key, const char* value);
// At most 63 bytes of "InstallParams.txt" in the archive at this path below the game directory.
std::string ReadInstallParams(const std::string& archivePath);
// Writes an archive member into the folder under its own file name.
bool ExtractArchiveFile(const std::string& archivePath, const std::string& member, const std::string& directory);
// An existing file with the extension "exe", "com" or "bat".
bool IsRunnableFile(const std::string& path);
bool IsProcessAlive(uint32_t processId);
// ShellExecuteW with "open" or "runas"; true when it started something. The parameters are a
// command line, read by the Windows rules.
bool ShellOpen(const std::string& file, const std::string& parameters, const std::string& directory);
bool ShellRunAs(const std::string& file, const std::string& parameters, const std::string& directory);
// "file://" addresses are percent-decoded first. An address the shell cannot open goes, as one
// quoted argument, to the program that opens HTML files. True when a program was started.
bool OpenUrlInBrowser(const std::string& address);
// The program that opens HTML files (asked with an empty file in the temporary folder), or "".
std::string FindHtmlBrowser();
// "%1$.1f GB" and the like, from the translated units.
std::string FormatByteSize(uint64_t bytes);
// The DWORD "Logging" under "Halvorix Downloader" (current user), read once; 0 when missing.
uint32_t GetDownloaderLoggingFlags();
void ResetDownloaderLoggingFlags();
constexpr uint32_t kLoggingNoRegistrationTimeout = 0x200;
// The background downloader runs, and was started by a launcher.
bool IsBackgroundDownloaderRunning();
bool IsBackgroundDownloaderFromLauncher();
// The name of an update kind, for log texts.
const char* GetUpdateKindName(int kind);

}  // namespace Launcher
