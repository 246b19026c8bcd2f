// Shell links as written by IPersistFile::Save, read back by an independent reader (lnkinfo).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/File/Drives.h"
#include "Platform/File/Path.h"
#include "Platform/Core/Root.h"
#include "Platform/Shell/ShellLink.h"
#include "Shared/Oracle.h"

namespace {

namespace fs = std::filesystem;

// The host path of a path on drive C:.
std::string OnDriveC(const std::string& below) {
    // The argument is relative, with forward slashes and none in front; drive C: is the folder
    // drives/c of the current machine root.
    return std::string(Platform::GetRootFolder()) + "/drives/c/" + below;
}

// Builds a link and saves it. Each step runs only if the one before succeeded, so the result is
// the first failure, or that of Save. Null arguments, folder or description are not set at all,
// which lets a test check that the link then lacks them; target and link are required.
HRESULT SaveLink(const char16_t* target, const char16_t* arguments, const char16_t* folder, const char16_t* description,
                 const char16_t* link) {
    IShellLinkW* shell = nullptr;
    HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                      reinterpret_cast<void**>(&shell));
    if (FAILED(result))
        return result;
    // Stays null until QueryInterface succeeds, so the cleanup can tell whether there is a second
    // reference to release.
    IPersistFile* file = nullptr;
    result = shell->SetPath(target);
    if (SUCCEEDED(result) && arguments)
        result = shell->SetArguments(arguments);
    if (SUCCEEDED(result) && folder)
        result = shell->SetWorkingDirectory(folder);
    if (SUCCEEDED(result) && description)
        result = shell->SetDescription(description);
    if (SUCCEEDED(result))
        result = shell->SetIconLocation(target, 0);
    if (SUCCEEDED(result))
        result = shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
    if (SUCCEEDED(result))
        result = file->Save(link, TRUE);
    if (file)
        file->Release();
    shell->Release();
    return result;
}

// The value lnkinfo prints after "<label>:" on its own line, trimmed; "" when absent.
std::string Field(const std::string& report, const std::string& label) {
    // The leading tab ties the match to the start of a label, so the same words inside a value are
    // not taken for it. The first match counts.
    size_t at = report.find("\t" + label);
    if (at == std::string::npos)
        return std::string();
    // Searching from the label finds the colon that ends it, so colons in the value survive:
    // "Local path : C:\Games" gives "C:\Games".
    at = report.find(':', at);
    const size_t end = report.find('\n', at);
    std::string value = report.substr(at + 1, end - at - 1);
    // If the value is all blanks, find_first_not_of gives npos and everything is erased, leaving
    // the same empty string as for a missing label.
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
}

}  // namespace

TEST(ShellLink, LinksReadBackByAnIndependentReader) {
    int status = 0;
    // Asking for the version is only a probe: a non-zero status means the tool cannot be run.
    Oracle::RunCommand("lnkinfo -V > /dev/null 2>&1", &status);
    if (status != 0) {
        if (Oracle::UnderCI())
            FAIL() << "lnkinfo (liblnk-utils) is missing";
        GTEST_SKIP() << "lnkinfo is missing";
    }
    // The folder for the links has to exist before saving, since Save does not create it. Only the
    // first row's program is written; the second row's target is missing on purpose, as a link to
    // it must still be saved.
    fs::create_directories(OnDriveC("Games/Kelmspire II"));
    fs::create_directories(OnDriveC("Links"));
    std::ofstream(OnDriveC("Games/Kelmspire II/Kelmspire II.exe")) << "MZ program";

    // Null columns are expected to read back as empty. A web address is no local path, so it is
    // expected in the relative path instead.
    const struct {
        const char16_t* target;
        const char16_t* arguments;
        const char16_t* folder;
        const char16_t* description;
        const char* localPath;  // as lnkinfo shows it
        const char* relativePath;
    } cases[] = {
        {u"C:\\Games\\Kelmspire II\\Kelmspire II.exe", u"-windowed -lang \"en US\"", u"C:\\Games\\Kelmspire II",
         u"Play Kelmspire II", "C:\\Games\\Kelmspire II\\Kelmspire II.exe", ""},
        {u"C:\\Games\\Kelmspire II\\Missing.exe", nullptr, nullptr, u"Sp\u00e4ter \u6e38\u620f",
         "C:\\Games\\Kelmspire II\\Missing.exe", ""},
        {u"http://support.example/kelmspire", nullptr, nullptr, nullptr, "", "http://support.example/kelmspire"},
    };
    int n = 0;
    for (const auto& row : cases) {
        const std::string name = "Links/link" + std::to_string(n++) + ".lnk";
        SCOPED_TRACE(name);
        // The same file under its two names: Save gets the path on drive C:, while lnkinfo, a host
        // program, gets the host path from OnDriveC.
        const std::u16string link = u"C:\\" + Platform::ToWide(name);
        // A link that was not saved would leave lnkinfo nothing to read, so the test stops here.
        ASSERT_EQ(SaveLink(row.target, row.arguments, row.folder, row.description, link.c_str()), S_OK);
        const std::string report = Oracle::RunCommand("lnkinfo '" + OnDriveC(name) + "' 2>&1", &status);
        ASSERT_EQ(status, 0) << report;
        EXPECT_EQ(Field(report, "Local path"), row.localPath) << report;
        EXPECT_EQ(Field(report, "Relative path"), row.relativePath) << report;
        EXPECT_EQ(Field(report, "Command line arguments"),
                  row.arguments ? Platform::ToUtf8(row.arguments) : std::string())
            << report;
        EXPECT_EQ(Field(report, "Working directory"), row.folder ? Platform::ToUtf8(row.folder) : std::string())
            << report;
        EXPECT_EQ(Field(report, "Description"), row.description ? Platform::ToUtf8(row.description) : std::string())
            << report;
    }
}

TEST(ShellLink, RefusesWhatItCannotWrite) {
    IShellLinkW* shell = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                               reinterpret_cast<void**>(&shell)),
              S_OK);
    // MAX_PATH characters leave no room for the terminator, so this is the shortest path that is
    // too long; the description below is at its own limit in the same way.
    EXPECT_EQ(shell->SetPath(std::u16string(MAX_PATH, u'a').c_str()), E_INVALIDARG);
    EXPECT_EQ(shell->SetDescription(std::u16string(INFOTIPSIZE, u'a').c_str()), E_INVALIDARG);
    IPersistFile* file = nullptr;
    ASSERT_EQ(shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
    EXPECT_EQ(file->Save(u"C:\\No Such Folder\\x.lnk", TRUE), E_FAIL);  // no folder, no file
    // The failed save must not have created the folder on the way.
    EXPECT_FALSE(fs::exists(OnDriveC("No Such Folder")));
    void* other = nullptr;
    // Each successful QueryInterface adds a reference, so other, file and shell are released
    // separately.
    EXPECT_EQ(shell->QueryInterface(IID_IUnknown, &other), S_OK);
    static_cast<IUnknown*>(other)->Release();
    file->Release();
    shell->Release();
    // An interface ID stands in the place of the class ID here, so no class is registered under
    // it.
    EXPECT_EQ(CoCreateInstance(IID_IPersistFile, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &other),
              REGDB_E_CLASSNOTREG);
}
