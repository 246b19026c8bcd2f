#pragma once
#include <string>

namespace TestSupport {

// A fresh folder in the temporary folder (TMPDIR), removed with everything in it on destruction.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return m_path; }
    std::string Join(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Makes this folder the temporary folder (TMPDIR) of this process and of every program it starts,
// so that removing it removes what they leave behind: death-test children, which exit without
// running destructors, and outside programs (wine's server folder, for one).
void HoldTempFoldersIn(const TempFolder& folder);

}  // namespace TestSupport
