/*
 * Tests the script operations that show messages, reserve padding, record a program to launch at
 * shutdown and post progress. Some operations are parsed from a small script, others are built
 * directly to check a single step. Options, symbols, localized texts and the installer state are
 * shared by the whole process, so the tests that change them put them back at the end.
 */
#include <gtest/gtest.h>

#include <string>

#include "Services/InstallLocation.h"
#include "Patching/ScriptOperations.h"
#include "Services/InstallerState.h"
#include "Services/ProgressModel.h"
#include "ScriptEngine/FileListParser.h"
#include "ScriptEngine/MessageOperations.h"
#include "Services/SymbolTable.h"
#include "Support/TempFolder.h"

namespace {

// Wraps the body in the root element and loads it from a real file. The folder disappears on
// return, so the operations must not need the script afterwards.
InstallerStatus Parse(const std::string& body, OperationList& operations) {
    TestSupport::TempFolder temp;
    const std::string script = temp.Join("s.xml");
    FILE* file = fopen(script.c_str(), "w");
    fputs(("<multipass_install>" + body + "</multipass_install>").c_str(), file);
    fclose(file);
    return LoadInstallScriptFromFile(script.c_str(), operations, GetScriptOperationFactories());
}

TEST(MessageOperations, FlunkWarnAndLogReturnTheirStatusWhenValidated) {
    const struct {
        const char* element;
        InstallerStatus::Level level;
    } cases[] = {
        {"flunk", InstallerStatus::ERROR}, {"warn", InstallerStatus::WARNING}, {"log", InstallerStatus::MESSAGE}};
    for (const auto& c : cases) {
        OperationList operations;
        (void)Parse(std::string("<") + c.element + " message='stop here'/>", operations);
        ASSERT_GE(operations.Size(), 1u) << c.element;
        InstallerStatus status;
        // The list may hold more than the operation under test, so the message is picked out by
        // its type.
        for (const auto& operation : operations) {
            if (dynamic_cast<Message*>(operation.get()))
                status = operation->Validate();
        }
        EXPECT_EQ(status.GetLevel(), c.level) << c.element;
        EXPECT_EQ(status.Text(), "stop here") << c.element;
    }
    Flunk silent;
    EXPECT_EQ(silent.Validate().GetLevel(), InstallerStatus::SUCCESS);  // no message: nothing
}

// The limit is 4000 megabytes: times 1048576 that is 4194304000, which still fits in 32 bits. Text
// that is no number passes as zero bytes, while a negative value is refused. 12 gives 12582912.
TEST(MessageOperations, PaddingIsCheckedAndReserved) {
    const struct {
        const char* value;
        bool valid;
        uint32_t bytes;
    } cases[] = {
        {"4000", true, 4194304000u}, {"4001", false, 0}, {"abc", true, 0}, {"-1", false, 0}, {"12", true, 12582912u}};
    for (const auto& c : cases) {
        PadInstallSize pad;
        // The attributes are a list of names and values ended by a null. The temporary vector
        // lives until the whole expression is done, which covers the parse.
        ASSERT_FALSE(PadInstallSize::Table()
                         .ParseAll(pad, std::vector<const char*>{"megabytes", c.value, nullptr}.data())
                         .IsFailure());
        const InstallerStatus status = pad.Validate();
        EXPECT_EQ(status.IsFailure(), !c.valid) << c.value;
        if (c.valid) {
            (void)pad.CalculateDiskSpaceAndInstallDuration();
            EXPECT_EQ(pad.diskSpace, c.bytes) << c.value;
            EXPECT_EQ(pad.installDuration, 0.0f);
        }
    }
    // With no value given at all, validation fails too, with the text that also covers a value
    // that is too large.
    PadInstallSize missing;
    EXPECT_NE(missing.Validate().Text().find("Amount of padding is unspecified or too large."), std::string::npos);
}

TEST(MessageOperations, LaunchOnShutdownRecordsTheProgramInsideTheTarget) {
    ::InstallerState.Reset();
    LaunchOnShutdown launch;
    EXPECT_NE(launch.Validate().Text().find("Path not specified."), std::string::npos);
    // The forward slash becomes a backslash when the path is joined to the target folder.
    launch.path = "Game/Kelmspire II.exe";
    ASSERT_FALSE(launch.Validate().IsFailure());
    ::InstallerState.targetPath = "C:\\Games\\";
    ASSERT_FALSE(launch.Postflight().IsFailure());
    EXPECT_EQ(::InstallerState.GetLaunchOnShutdown(), "C:\\Games\\Game\\Kelmspire II.exe");

    LaunchOnShutdown escaping;
    // Validation accepts the path; only Postflight, which joins it to the target folder, rejects
    // it for leading outside. The program recorded before must survive the failure.
    escaping.path = "..\\..\\Windows\\evil.exe";
    ASSERT_FALSE(escaping.Validate().IsFailure());
    EXPECT_TRUE(escaping.Postflight().IsFailure());
    EXPECT_EQ(::InstallerState.GetLaunchOnShutdown(), "C:\\Games\\Game\\Kelmspire II.exe");

    // With this option Postflight succeeds but records nothing, so the earlier program stays.
    SetOptionString("skippostlaunch", "1");
    LaunchOnShutdown skipped;
    skipped.path = "other.exe";
    ASSERT_FALSE(skipped.Validate().IsFailure());
    ASSERT_FALSE(skipped.Postflight().IsFailure());
    EXPECT_EQ(::InstallerState.GetLaunchOnShutdown(), "C:\\Games\\Game\\Kelmspire II.exe");
    SetOptionString("skippostlaunch", "");
    ::InstallerState.Reset();
    ::InstallerState.SetLaunchOnShutdown("");
}

TEST(MessageOperations, ProgressPostsItsTextUnchanged) {
    // Static, because a lambda without captures can still reach it.
    static std::string posted;
    SetProgressPosters(nullptr, [](const std::string& text, const std::string&, uint32_t) { posted = text; });
    ProgressMessage progress;
    // Built without the parser, so the braces and the percent sign must come through Execute
    // untouched.
    progress.message = "{Copying} 50%";
    EXPECT_FALSE(progress.Execute().IsFailure());
    SetProgressPosters(nullptr, nullptr);
    EXPECT_EQ(posted, "{Copying} 50%");
}

// The words a message shows: a script variable takes its value, any other token its localized
// text, in one scan, so neither a variable's value nor a localized text is expanded again.
TEST(MessageOperations, MessagesAndProgressTextsShowTheirKeysLocalized) {
    ::InstallerLocalization.Define("CopyingFiles", "Copying the game's {Files}");
    ::InstallerLocalization.Define("Folder", "folder");
    ::Symbols.Define("Folder", "C:\\{Games}\\");
    ::Symbols.Define("Files", "files");
    // Folder is defined both as a variable and as a localized text, and the variable wins. {Files}
    // and {Games} appear only inside replaced text and stay as they are, although Files is a
    // variable. An unknown key is shown in angle brackets.
    const std::string body = "{CopyingFiles} into {Folder}: 100% {NoSuchKey}";
    const std::string shown = "Copying the game's {Files} into C:\\{Games}\\: 100% <NoSuchKey>";
    for (const char* element : {"flunk", "warn", "log", "progress"}) {
        OperationList operations;
        ASSERT_FALSE(Parse(std::string("<") + element + " message='" + body + "'/>", operations).IsFailure());
        std::string text;
        for (const auto& operation : operations) {
            if (auto* message = dynamic_cast<Message*>(operation.get()))
                text = message->Validate().Text();
            // A progress text is already replaced once parsing is done, so its field is read
            // without running the operation.
            if (auto* progress = dynamic_cast<ProgressMessage*>(operation.get()))
                text = progress->message;
        }
        EXPECT_EQ(text, shown) << element;
    }
    ::Symbols.Clear();
    ::InstallerLocalization.Clear();
}

}  // namespace
