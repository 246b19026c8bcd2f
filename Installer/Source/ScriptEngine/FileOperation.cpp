/*
 * Gives operations their default progress and counting hooks, turns size estimates into shares of
 * the install, looks up factories by class name and decides whether a path from a script may be
 * used. ReportProgress works with the shares that NormalizeOperationWeights leaves in
 * installDuration, each range starting at the total the previous one reached. The path checks
 * build on each other: CheckScriptPath holds the rules, CheckScriptPathNames tries them for both
 * kinds of folder, and ResolveScriptPath joins the path once they pass.
 */
#include "ScriptEngine/FileOperation.h"

#include <atomic>
#include <vector>

#include "Services/InstallerState.h"
#include "Services/ProgressModel.h"
#include "Services/Localization.h"

namespace {

std::atomic<uint32_t> g_operationCount{0};

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ".." and the names Windows shortens to it: only dots and blanks, two dots or more.
bool IsParentName(const std::string& name) {
    size_t dots = 0;
    for (char c : name) {
        if (c == '.') {
            ++dots;
        } else if (c != ' ') {
            return false;
        }
    }
    // ". ." and "..." count as well as "..", while "." and "..a" do not.
    return dots >= 2;
}

// Characters after the root of an absolute path: a drive root ("C:\") or a leading separator
// (a share, or a host path of the stand-in); 0 for any other path.
size_t AbsoluteRootLength(const std::string& path) {
    if (path.size() >= 3 && IsLetter(path[0]) && path[1] == ':' && IsSeparator(path[2])) {
        return 3;
    }
    return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

// No ".." name and no ':' (a drive or a stream) from offset on.
bool StaysInside(const std::string& path, size_t offset) {
    std::string name;
    // Runs one step past the end so that the last name, which no separator closes, is tested too:
    // in "a/.." the ".." is judged at i == 4.
    for (size_t i = offset; i <= path.size(); ++i) {
        if (i == path.size() || IsSeparator(path[i])) {
            if (IsParentName(name)) {
                return false;
            }
            name.clear();
        } else if (path[i] == ':') {
            return false;
        } else {
            name += path[i];
        }
    }
    return true;
}

}  // namespace

InstallerStatus ReturnEmptyStatus() {
    return InstallerStatus();
}

void FileOperation::ReportProgress(bool& handled) {
    const float start = ProgressModel.GetWeightTotal();
    // The range opens at the old total, and raising the total afterwards makes the next one start
    // where this one ends: from 0, shares 0.25 and 0.75 start at 0 and 0.25.
    ProgressModel.Push(start, installDuration);
    handled = true;
    ProgressModel.SetWeightTotal(start + installDuration);
}

void FileOperation::CountOperation() {
    g_operationCount.fetch_add(1);
}

uint32_t GetOperationCount() {
    return g_operationCount.load();
}

void ResetOperationCount() {
    g_operationCount.store(0);
}

const OperationFactory* OperationFactories::Find(const char* className) const {
    // A std::string must not be built from null, so a null name is looked up as "".
    auto found = m_factories.find(className ? className : "");
    return found == m_factories.end() ? nullptr : &found->second;
}

void NormalizeOperationWeights(const OperationList& operations) {
    std::vector<float> shares;
    // 64 bits, because the sum of several 32-bit sizes can pass 4 GB.
    uint64_t disk = 0;
    for (const auto& operation : operations) {
        shares.push_back(operation->installDuration);
        disk += operation->diskSpace;
    }
    NormalizeShares(shares);
    for (size_t i = 0; i < operations.Size(); ++i)
        operations[i].installDuration = shares[i];
    ::InstallerState.diskSpaceUsed = disk;
}

InstallerStatus CheckScriptPath(const char* element, const std::string& folder, const std::string& path) {
    if (folder.empty()) {
        // The scan starts after the root, so the colon of "C:\" is not taken for a stream:
        // "C:\data" passes, "C:\a:b" does not.
        const size_t root = AbsoluteRootLength(path);
        if (root == 0 || !StaysInside(path, root)) {
            return InstallerStatus::Error(FormatLocalized(
                "The path \"%s\" of a <%s> element is not an absolute path, which the location \"root\" needs. "
                "{ContactTechSupport} (CheckScriptPath)",
                path.c_str(), element ? element : ""));
        }
        return InstallerStatus();
    }
    if ((!path.empty() && IsSeparator(path[0])) || !StaysInside(path, 0)) {
        return InstallerStatus::Error(FormatLocalized(
            "The path \"%s\" of a <%s> element leaves its folder. {ContactTechSupport} (CheckScriptPath)", path.c_str(),
            element ? element : ""));
    }
    return InstallerStatus();
}

InstallerStatus CheckScriptPathNames(const char* element, const std::string& path) {
    // The backslash only stands for some folder that is not empty. "data\a.txt" passes here,
    // "C:\data" passes the second check, and "..\a" fails both and gets the relative error.
    InstallerStatus relative = CheckScriptPath(element, "\\", path);
    if (!relative.IsFailure() || !CheckScriptPath(element, "", path).IsFailure()) {
        return InstallerStatus();
    }
    return relative;
}

InstallerStatus ResolveScriptPath(const char* element, const std::string& folder, const std::string& path,
                                  std::string& full) {
    InstallerStatus status = CheckScriptPath(element, folder, path);
    if (!status.IsFailure()) {
        full = folder + path;
    }
    return status;
}
