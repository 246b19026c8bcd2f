#pragma once
// The HTML install log in the install folder: one block per run that logged something, newest
// first, between a header and a footer. The five template pieces come from the installer's data
// (built-in pieces when any is missing). The main flow opens the log before the install thread
// starts and the end of the run writes it; the two threads never add entries at once.
#include <string>

#include "Services/InstallServices.h"
#include "Services/InstallerStatus.h"

namespace InstallLog {

constexpr size_t kMaxExistingSize = 262144;

// The log path that the product data names ("{LogFileName}.html" in the install folder, with
// '/'), or empty when it names none.
std::string ComputeFileName();

// Loads the templates (first call only) and reads the existing log at the path; a missing,
// foreign, damaged or too large file is started afresh.
InstallerStatus Open(const std::string& path);
// One entry line, escaped for HTML.
void AddEntry(const std::string& text);
// WARNING and ERROR get their localized prefix; an empty message adds nothing.
void AddStatus(const InstallerStatus& status);
bool HasEntries();
// Header, this run's block, the older blocks and the footer; replaces the file.
InstallerStatus Write(const std::string& path);
// Forgets this run's entries and the existing log (the templates stay).
void Reset();
// Forgets the templates too, so the next Open loads them again.
void ResetTemplates();

}  // namespace InstallLog
