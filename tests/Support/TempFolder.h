#pragma once
#include <string>

namespace TestSupport {

// A fresh folder, removed with everything in it on destruction. It is made inside the folder
// named by HX_TEST_TEMP when that is set (a test program sets it for itself and the death-test
// children it starts, which exit without running destructors), otherwise in the system's
// temporary folder.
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

// Makes every later TempFolder of this process and of the processes it starts a folder inside
// this one, so that removing it removes what they leave behind.
void HoldTempFoldersIn(const TempFolder& folder);

}  // namespace TestSupport
