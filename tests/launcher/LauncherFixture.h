#pragma once
// The launcher's tests run in a game folder of their own: every process-wide value of the
// launcher (paths, product, edition, command line, texts, update check) starts afresh, and the
// message boxes shown are recorded instead of written out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "App/CommandLine.h"
#include "App/Helpers.h"
#include "App/Paths.h"
#include "App/StartUp.h"
#include "Framework/MessageBox.h"
#include "Platform/Registry/Registry.h"
#include "Product/Edition.h"
#include "Product/Product.h"
#include "Shared/Version/ComponentBlueprint.h"
#include "Shared/Version/ProductBlueprints.h"
#include "Support/TempFolder.h"
#include "System/File/File.h"
#include "System/Log/Log.h"
#include "System/String/String.h"
#include "Texts/LocalizedText.h"
#include "Update/UpdateCheck.h"

namespace LauncherTests {

struct ShownBox {
    std::string text;
    std::string caption;
};

inline std::vector<ShownBox>& ShownBoxes() {
    static std::vector<ShownBox> boxes;
    return boxes;
}

inline int RecordBox(HWND, const std::string& text, const std::string& caption, uint32_t) {
    ShownBoxes().push_back({text, caption});
    return IDOK;
}

// A file on the machine's own drives ("C:\..."), through the file layer.
inline void WriteMachineFile(const std::string& path, const std::string& text) {
    char folder[Launcher::kPathCapacity] = {};
    String::SplitPath(path.c_str(), folder, sizeof(folder), nullptr, 0);
    ASSERT_TRUE(File::CreateDirectoryPath(folder, true));
    File::Handle handle = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::kOpenWrite | File::kOpenCreateOrTruncate, handle));
    uint32_t count = static_cast<uint32_t>(text.size());
    EXPECT_TRUE(File::Write(handle, text.data(), count));
    EXPECT_TRUE(File::Close(handle));
}

// The arguments the echo child wrote to its file (argv[0] first), waiting (bounded) for it.
inline std::vector<std::string> EchoedArguments(const std::string& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string bytes;
    while ((bytes = Launcher::ReadTextFile(file)).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> arguments;
    for (size_t start = 0; start < bytes.size();) {
        const size_t end = bytes.find('\0', start);
        arguments.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

inline void ResetLauncherState() {
    Launcher::DeleteProduct();
    Version::ReleaseBlueprintRegistry();
    Version::ResetKM2InstallPathRecord();
    Launcher::ResetPaths();
    Launcher::ResetProductLocaleCode();
    Launcher::ResetCommandLine();
    Launcher::ResetDownloaderLoggingFlags();
    Launcher::ResetWindowTitle();
    Launcher::ResetUpdateCheck();
    Launcher::ResetUpdateRounds();
    LauncherEdition::Set(LauncherEdition::kRetail, "");
    UnloadLocalizedText();
    Platform::ClearRegistry();
    Platform::SetRegistryMachineWritable(true);
    ShownBoxes().clear();
}

class LauncherTest : public testing::Test {
protected:
    void SetUp() override {
        ResetLauncherState();
        (void)Framework::SetMessageBoxHandler(&RecordBox);
        m_game = m_root.Path() + "/Kelmspire II/";
        (void)Launcher::GetGameDirectory(m_game.c_str());
    }
    void TearDown() override {
        Log::Flush(Launcher::kLauncherLogChannel);
        (void)Framework::SetMessageBoxHandler(nullptr);
        ResetLauncherState();
    }
    std::string Game(const std::string& relative) const { return m_game + relative; }
    // The launcher log so far.
    std::string LogText() const {
        Log::Flush(Launcher::kLauncherLogChannel);
        return Launcher::ReadTextFile(Game("Logs/Launcher.log"));
    }

    TestSupport::TempFolder m_root;
    std::string m_game;
};

}  // namespace LauncherTests
