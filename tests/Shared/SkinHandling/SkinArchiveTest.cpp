// The process's skin archive: opened from a folder, from inside the installer's data archive, or
// from the archive appended to the running program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "Shared/SkinHandling/SkinArchive.h"
#include "Support/TempFolder.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"

namespace {

// Binary mode keeps archive and program bytes unchanged. A file that cannot be opened gives an
// empty string, not an error, so a caller that needs the content has to check for that.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Makes an archive with a single member. The size is given when the member is created, before its
// data is written, so both must come from the same string.
bool MakeArchive(const std::string& path, const std::string& member, const std::string& data) {
    ArchiveHandle archive = 0;
    if (!KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr))
        return false;
    KFileHandle* file = nullptr;
    // From here on a failure is remembered in ok instead of returned, and the later calls stand to
    // the left of && ok. That way the member and the archive are closed even after a failed write.
    bool ok = KFileCreateFile(archive, member.c_str(), data.size(), 0, &file);
    if (file) {
        ok = KFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size())) && ok;
        ok = KFileCloseFile(file) && ok;
    }
    return KFileCloseArchive(archive) && ok;
}

class Skin : public testing::Test {
protected:
    // The skin archive is one instance for the whole process, so it has to be released or the next
    // test would start with this one's archive open. TearDown runs before m_root is destroyed,
    // while the files still exist.
    void TearDown() override { SkinArchive::Release(); }
    TestSupport::TempFolder m_root;
};

}  // namespace

TEST_F(Skin, OpensTheNamedArchiveOfAFolderOrTheDefaultName) {
    ASSERT_TRUE(MakeArchive(m_root.Join("HXskin.tnk"), "button.png", "default skin"));
    SkinArchive* skin = SkinArchive::Instance();
    skin->SetName("");
    ASSERT_TRUE(skin->Open(m_root.Path().c_str(), true));
    EXPECT_NE(std::string(skin->GetPath()).find("HXskin.tnk"), std::string::npos);
    void* data = nullptr;
    uint64_t size = 0;
    ASSERT_TRUE(skin->ReadFile("button.png", &data, &size));
    // The string is built with the size that ReadFile reported, so the comparison does not depend
    // on a terminating zero. The buffer then goes back through FreeFileData.
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), "default skin");
    SkinArchive::FreeFileData(data);
    EXPECT_FALSE(skin->ReadFile("missing.png", &data, &size));
}

TEST_F(Skin, OpensFromInsideTheDataArchiveOnceAndKeepsIt) {
    const std::string inner = m_root.Join("SkinUpdater.tnk");
    ASSERT_TRUE(MakeArchive(inner, "frame.png", "installer skin"));
    const std::string container = m_root.Join("Installer Tome.tnk");
    // An archive within an archive: the inner file is finished on disk first, then its bytes
    // become a member of the container.
    ASSERT_TRUE(MakeArchive(container, "InstallCD\\Unpack\\SkinUpdater.tnk", ReadAll(inner)));
    ArchiveHandle data = 0;
    ASSERT_TRUE(KFileOpenArchive(container.c_str(), 0, 0, &data));
    SkinArchive* skin = SkinArchive::Instance();
    skin->SetName("SkinUpdater.tnk");
    // The folder given here and the name set above together make the member's path,
    // InstallCD\Unpack\SkinUpdater.tnk.
    ASSERT_TRUE(skin->OpenFromArchive(data, "InstallCD\\Unpack"));
    // The skin keeps its own reference: the container may go.
    EXPECT_TRUE(KFileCloseArchive(data));
    // data is closed by now, so this call can succeed only because the skin is already open and
    // the handle is not needed again.
    EXPECT_TRUE(skin->OpenFromArchive(data, "InstallCD\\Unpack"));
    void* bytes = nullptr;
    uint64_t size = 0;
    ASSERT_TRUE(skin->ReadFile("frame.png", &bytes, &size));
    EXPECT_EQ(std::string(static_cast<const char*>(bytes), size), "installer skin");
    SkinArchive::FreeFileData(bytes);
}

TEST_F(Skin, WithoutTheSkinTheProgramsOwnArchiveIsTried) {
    const std::string container = m_root.Join("Installer Tome.tnk");
    ASSERT_TRUE(MakeArchive(container, "Other.txt", "x"));
    ArchiveHandle data = 0;
    ASSERT_TRUE(KFileOpenArchive(container.c_str(), 0, 0, &data));
    SkinArchive* skin = SkinArchive::Instance();
    skin->SetName("SkinUpdater.tnk");
    // The test program carries no archive of its own, so nothing opens, and a later call may retry.
    EXPECT_FALSE(skin->OpenFromArchive(data, "InstallCD\\Unpack"));
    EXPECT_FALSE(skin->IsOpen());
    // The folder holds Installer Tome.tnk but no SkinUpdater.tnk, so this way in fails as well.
    EXPECT_FALSE(skin->Open(m_root.Path().c_str(), true));
    EXPECT_TRUE(KFileCloseArchive(data));
}

TEST_F(Skin, AProgramOpensTheArchiveAppendedToItself) {
    // A copy of the probe program with a skin archive after its end, at a 512-byte boundary.
    std::string program = ReadAll(HX_SKIN_PROBE);
    ASSERT_FALSE(program.empty());
    // Rounds up to the next multiple of 512 and leaves an exact multiple alone: 1000 becomes 1511
    // / 512 * 512 = 1024, and 1024 stays 1024.
    program.resize((program.size() + 511) / 512 * 512, '\0');
    const std::string skin = m_root.Join("skin.tnk");
    // The member's length is what the probe is expected to print: 1234 and a newline.
    ASSERT_TRUE(MakeArchive(skin, "background_frame.png", std::string(1234, 'p')));
    const std::string copy = m_root.Join("Launcher.exe");
    // The stream is a temporary, destroyed at the end of this statement, so the copy is flushed
    // and closed before it is made executable and run.
    std::ofstream(copy, std::ios::binary) << program << ReadAll(skin);
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    struct Row {
        std::string arguments;
        std::string output;
    };
    // Without a folder, and with a folder that lacks the named archive: both take the appended one.
    for (const Row& row : {Row{"", "1234\n"}, Row{" '" + m_root.Path() + "'", "1234\n"}}) {
        // The variable is set in front of the command, so it holds for this one process. The
        // single quotes keep paths with spaces whole.
        const std::string command = "HX_PLATFORM_ROOT='" + m_root.Join("machine") + "' '" + copy + "'" + row.arguments;
        std::FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[64] = {};
        // fread goes on until the end of the output or 63 bytes, so one call gets the whole short
        // line. It also has to come before pclose, which waits for the program to end.
        const size_t got = std::fread(line, 1, sizeof(line) - 1, pipe);
        EXPECT_EQ(pclose(pipe), 0);
        EXPECT_EQ(std::string(line, got), row.output);
    }
}
