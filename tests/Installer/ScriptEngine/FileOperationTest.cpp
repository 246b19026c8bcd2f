/*
 * Tests the base class that script operations derive from, through a subclass that supplies just
 * validation and execution. The first test takes two operations through the global progress model
 * and the global operation count, both of which it resets before use. The second fills and empties
 * an operation list and looks factories up by class name. The last sends script paths through
 * ResolveScriptPath, under a real folder and under the empty one, and checks the joined path or
 * the error text.
 */
#include <gtest/gtest.h>

#include <string>

#include "Services/ProgressModel.h"
#include "ScriptEngine/FileOperation.h"
#include "Services/SymbolTable.h"

namespace {

// Overrides just these two methods, so every other call the tests make on it runs the base class's
// own version.
class Plain : public FileOperation {
public:
    InstallerStatus Validate() override { return ReturnEmptyStatus(); }
    InstallerStatus Execute() override { return ReturnEmptyStatus(); }
};

TEST(FileOperation, DefaultsAndTheProgressRangeOfEachShare) {
    Plain first, second;
    EXPECT_EQ(first.ExecuteMode(), FileOperation::kWaitBefore);
    EXPECT_EQ(first.installDuration, 0.0f);
    EXPECT_EQ(first.diskSpace, 0u);
    // The steps a subclass leaves alone succeed with an empty message, so an operation overrides
    // only the ones it needs.
    for (InstallerStatus status : {first.CalculateDiskSpaceAndInstallDuration(), first.ConflictCheck(),
                                   first.Preflight(), first.Preload(), first.Postflight()}) {
        EXPECT_EQ(status.GetLevel(), InstallerStatus::SUCCESS);
        EXPECT_EQ(status.GetMessage(), "");
    }

    // Shares 0.5 and 0.25: the second covers 0.5 to 0.75 of the pass.
    first.installDuration = 0.5f;
    second.installDuration = 0.25f;
    ProgressModel.Reset();
    bool handled = false;
    first.ReportProgress(handled);
    EXPECT_TRUE(handled);
    // Closes the range the first report opened. The next report then starts at 0.5, the weight
    // already used up, and fraction 1 of its 0.25 share lands on 0.75.
    ProgressModel.Pop();
    second.ReportProgress(handled);
    EXPECT_FLOAT_EQ(ProgressModel.GetLastReported(), 0.5f);
    ProgressModel.SetFraction(1.0f);
    EXPECT_FLOAT_EQ(ProgressModel.GetLastReported(), 0.75f);
    ProgressModel.Pop();
    EXPECT_FLOAT_EQ(ProgressModel.GetWeightTotal(), 0.75f);
    EXPECT_EQ(ProgressModel.GetDepth(), 1u);

    ResetOperationCount();
    first.CountOperation();
    second.CountOperation();
    EXPECT_EQ(GetOperationCount(), 2u);
}

TEST(FileOperation, ListsOwnTheirOperationsAndFactoriesAreFoundByClass) {
    OperationList list;
    list.Add(std::make_unique<Plain>());
    list.Add(std::make_unique<Plain>());
    EXPECT_EQ(list.Size(), 2u);
    list.Clear();
    EXPECT_EQ(list.Size(), 0u);

    OperationFactories factories;
    factories.Register("Plain", [](const char**, std::unique_ptr<FileOperation>& out) {
        out = std::make_unique<Plain>();
        return InstallerStatus();
    });
    EXPECT_NE(factories.Find("Plain"), nullptr);
    // The lookup is case-sensitive, and a null class name gives no factory instead of a crash.
    EXPECT_EQ(factories.Find("plain"), nullptr);
    EXPECT_EQ(factories.Find(nullptr), nullptr);
}

// Paths of a script stay inside their folder; the "root" location's empty folder takes only
// absolute paths.
TEST(FileOperation, ScriptPathsNeverLeaveTheirFolder) {
    InstallerLocalization.Clear();
    const std::string folder = "C:\\Games\\Kelmspire II\\";
    struct Row {
        const char* folder;
        const char* path;
        bool accepted;
    };
    // The whole component decides: "..", "..." and ". ." are refused, while "." and names that
    // merely begin with dots, such as ".hidden" and "..b", pass. "Data/Maps/../x" is refused
    // although it would still end inside the folder.
    const Row rows[] = {
        {folder.c_str(), "Data\\common.TNK", true},
        {folder.c_str(), "Data/Maps/../x", false},
        {folder.c_str(), "..", false},
        {folder.c_str(), "a\\...\\b", false},  // Windows takes "..." on the way as ".."
        {folder.c_str(), "a\\. .\\b", false},
        {folder.c_str(), "a\\.hidden\\..b", true},
        {folder.c_str(), "a\\.\\b", true},
        {folder.c_str(), "", true},  // the folder itself
        {folder.c_str(), "\\Windows\\x", false},
        {folder.c_str(), "/etc/passwd", false},
        {folder.c_str(), "C:\\Windows\\x", false},
        {folder.c_str(), "C:x", false},
        {folder.c_str(), "\\\\server\\share\\x", false},
        {folder.c_str(), "file.txt:stream", false},
        {"", "C:\\Windows\\x.dll", true},
        {"", "\\\\server\\share\\x", true},
        {"", "/tmp/host/x", true},
        {"", "C:\\Games\\..\\Windows\\x", false},
        {"", "Data\\x", false},
        {"", "C:x", false},
        {"", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.folder) + " + " + row.path);
        std::string full = "unchanged";
        InstallerStatus status = ResolveScriptPath("delete", row.folder, row.path, full);
        EXPECT_EQ(!status.IsFailure(), row.accepted) << status.GetMessage();
        if (row.accepted) {
            // The result is the plain join of folder and path: slashes and "." components stay as
            // the script wrote them.
            EXPECT_EQ(full, std::string(row.folder) + row.path);
        } else {
            // A refused path leaves the caller's string untouched, so it never holds a half-built
            // path.
            EXPECT_EQ(full, "unchanged");
            EXPECT_NE(status.GetMessage().find(std::string("\"") + row.path + "\" of a <delete> element"),
                      std::string::npos)
                << status.GetMessage();
        }
    }
    EXPECT_EQ(CheckScriptPath("delete", "", "Data\\x").GetMessage(),
              "The path \"Data\\x\" of a <delete> element is not an absolute path, which the location \"root\" needs. "
              "<ContactTechSupport> (CheckScriptPath)");
}

}  // namespace
