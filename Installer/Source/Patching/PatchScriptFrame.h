#pragma once
// The frame of the generated install script "InstallerFileList.xml" and its small fixed
// sections: the header with the setup block, the block that opens the patch archives on channel
// 1, the hard-disk removals, the post-patch actions and the end. Every writer returns the worst
// status of the lines it wrote (a tie takes the newer) and writes on after a failed line. Every
// inserted value is escaped for XML. UI thread, start-up.
#include <cstdint>
#include <string>
#include <vector>

#include "Services/InstallerStatus.h"
#include "ScriptEngine/LineWriter.h"
#include "Patching/PatchCommand.h"
#include "packages/tarnok/KFile.h"

namespace PatchScript {

// "  <!-- ===...=== -->" with the given number of leading blanks (2, 3 or 4).
std::string Separator(int blanks);
// Writes the line and merges its status into the section status.
void WriteLine(LineWriter& writer, const std::string& line, InstallerStatus& status);

// The strong key the patch archives are signed with, as the script's signature text: modulus
// hex, '/', exponent hex (least significant byte first, as the engine reads them). No third
// field: it would be signed data, and patch archives are signed without any.
std::string GetArchiveKeyText();

// Creates "InstallerFileList.xml" in the installer's temporary folder and writes the setup block.
InstallerStatus WriteScriptHeader(LineWriter& writer, const PatchCommand& command);
// Opens the partial archives beside the first patch archive, then every patch archive; each open
// raises archiveCount. With no patch archive nothing is opened.
InstallerStatus WriteOpenPatchArchives(LineWriter& writer, const std::vector<ArchiveHandle>& patchArchives,
                                       int32_t& archiveCount);
// One delete per path of the patch archives' delete lists that exists under the install folder
// (which ends with a separator), its type chosen by what is there. Each archive's own list is
// read: a bundle's cycle applies several component patches, and each retires its own files.
InstallerStatus WriteHardDiskRemovals(LineWriter& writer, const std::string& installFolder,
                                      const std::vector<ArchiveHandle>& patchArchives);
// The banner of the archive sections and the `target` they and the post-patch actions lie in.
InstallerStatus WriteArchivePatchingStart(LineWriter& writer);
InstallerStatus WriteArchivePatchingEnd(LineWriter& writer);
// The new version for the uninstall entry (not for a tools patch) and the program to start.
InstallerStatus WritePostPatchActions(LineWriter& writer, const PatchCommand& command);
// Closes the archives, re-creates the start-menu entries after a tools patch, ends the root and
// closes the file.
InstallerStatus WriteScriptEnd(LineWriter& writer, int32_t archiveCount);

}  // namespace PatchScript
