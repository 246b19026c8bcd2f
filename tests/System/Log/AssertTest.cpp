// A failed assertion ends the program after writing its line to the standard error stream and
// appending it to "Errors/Assert.log" beside the executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "LogFixture.h"
#include "System/File/File.h"
#include "System/Log/Log.h"

namespace {

using LogTest::LogFixture;

std::filesystem::path AssertLogPath() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "Errors" / "Assert.log";
}

std::string ReadAssertLog() {
    std::ifstream file(AssertLogPath(), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class AssertionDeathTest : public LogFixture {
protected:
    // Only the parent gets here: the children end at their death statements.
    void TearDown() override {
        std::filesystem::remove_all(AssertLogPath().parent_path());
        LogFixture::TearDown();
    }
};

// Each death statement runs in a child that repeats the test body up to it, so the log is only
// ever compared with what it held before.
TEST_F(AssertionDeathTest, EachFailureAppendsItsLineAndEndsTheProgram) {
    const std::string before = ReadAssertLog();
    EXPECT_DEATH(Debug::AssertionFailed("x > 0", "bad x", "src\\Dir\\file.cpp", 42),
                 "^2024/03/05 07:08:09  src/Dir/file.cpp\\(42\\) : Assertion failed: x > 0  \"bad x\"\n");
    EXPECT_DEATH(Debug::AssertionFailed("ok()", "", "other.cpp", 7), "other.cpp\\(7\\) : Assertion failed: ok\\(\\)");
    EXPECT_EQ(ReadAssertLog(), before +
                                   "2024/03/05 07:08:09  src/Dir/file.cpp(42) : Assertion failed: x > 0  \"bad x\"\n"
                                   "2024/03/05 07:08:09  other.cpp(7) : Assertion failed: ok()  \"\"\n");
}

TEST_F(AssertionDeathTest, ProgramEndsEvenWhenTheLogCannotBeWritten) {
    const std::string before = ReadAssertLog();
    EXPECT_DEATH(
        {
            File::Shutdown();
            Debug::AssertionFailed("unwritable", "no file layer", "a.cpp", 1);
        },
        "a.cpp\\(1\\) : Assertion failed: unwritable  \"no file layer\"");
    EXPECT_EQ(ReadAssertLog(), before);
}

TEST_F(AssertionDeathTest, LongSourcePathIsShortenedInTheLine) {
    const std::string source = std::string(300, 's') + ".cpp";
    EXPECT_DEATH(Debug::AssertionFailed("e", "m", source.c_str(), 3),
                 " " + std::string(255, 's') + "\\(3\\) : Assertion failed: e  \"m\"");
}

}  // namespace
