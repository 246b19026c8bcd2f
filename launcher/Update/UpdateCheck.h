#pragma once
// The update check: the installed components go to the patch server as an XML version report;
// its answer names, per component, the update it needs. Also the estimate of how many rounds of
// updates the patch takes, for the progress display.
#include <cstdint>
#include <string>
#include <vector>

#include "Shared/Version/ComponentVersion.h"
#include "Shared/Version/VersionReplyParser.h"
#include "Update/UpdateRecord.h"

namespace Launcher {

typedef std::vector<Version::ComponentRecord> InstalledComponents;
typedef VersionReplyParser::Results ReplyMap;

// True once version information was obtained; updates gets the needed updates (empty: none).
// A failed check stays failed until ResetUpdateCheck: the main window opened after a failure at
// start-up reports it without keeping the player waiting on the same server again.
bool CheckForUpdates(std::vector<UpdateRecord>& updates);
// The next CheckForUpdates asks the server again.
void ResetUpdateCheck();

bool CollectInstalledComponents(InstalledComponents& installed);
// Replaces updates with what the patch server answers for the installed components; on failure
// updates is left empty. An answer that names a file outside the game folder is unusable.
bool FetchVersionInfo(const InstalledComponents& installed, std::vector<UpdateRecord>& updates);
// Estimates the rounds the updates take (each round's answer for the versions the last one
// gives), at most kMaxUpdateRounds; only when updates are needed and no estimate exists.
void ComputeNeededUpdates(InstalledComponents installed, const std::vector<UpdateRecord>& updates);
constexpr int kMaxUpdateRounds = 16;

// Posts the report (three tries, the time-out doubled after each that timed out). True with the
// parsed answer; an answer that is not XML is a failure, an empty one answers nothing.
bool PostVersionReport(const std::string& url, const std::string& program, const InstalledComponents& installed,
                       ReplyMap& replies);
// "<version program=..."><record program=... component=... version=... />...</version>", every
// value escaped for XML.
std::string BuildVersionReport(const std::string& program, const InstalledComponents& installed);
// One update text "url;localPath;md5;targetVersion" into a record; false when a field is empty.
bool ParseUpdateText(const std::string& text, UpdateRecord& record);
// A relative path that stays inside the folder it is taken in.
bool IsPathInsideFolder(const std::string& path);

int GetUpdateRoundCount();
int GetUpdateRoundsStarted();
void StartUpdateRound();
// Forgets the estimate and the rounds started too (tests).
void ResetUpdateRounds();

}  // namespace Launcher
