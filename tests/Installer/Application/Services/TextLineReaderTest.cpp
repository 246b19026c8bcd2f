/*
 * Checks how TextLineReader cuts a buffer into lines and tokens, and what it gives once nothing is
 * left. Lines drains a reader through AtEnd and ReadLine; the token test mixes ReadToken and
 * ReadLine on one reader, so each result there depends on where the previous call stopped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Services/TextLineReader.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
    TextLineReader reader;
    (void)reader.SetBuffer(text.data(), uint32_t(text.size()));
    std::vector<std::string> lines;
    while (!reader.AtEnd()) {
        lines.push_back(reader.ReadLine());
    }
    return lines;
}

TEST(TextLineReader, LineEnds) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Lines("a\r\n\r\nb"), (V{"a", "", "b"}));
    // LF followed by CR is two line ends, hence the empty line; CR followed by LF is one.
    EXPECT_EQ(Lines("a\n\rb"), (V{"a", "", "b"}));
    EXPECT_EQ(Lines("a\rb\n"), (V{"a", "b"}));
    EXPECT_EQ(Lines(std::string("a\0\tb", 4)), (V{std::string("a\0\tb", 4)}));
    EXPECT_EQ(Lines(""), V{});
}

TEST(TextLineReader, TokensStopAtBlanksAndLineEnds) {
    std::string text = "key  value\r\nnext\rx \xC3\xA9t\xC3\xA9";
    TextLineReader reader;
    (void)reader.SetBuffer(text.data(), uint32_t(text.size()));
    EXPECT_EQ(reader.ReadToken(), "key");
    EXPECT_EQ(reader.ReadLine(), "value");
    EXPECT_EQ(reader.ReadToken(), "next");
    EXPECT_EQ(reader.GetPosition(), 16u);  // stopped before the CR
    // The CR left behind ends an empty line, and reading it moves on to the x.
    EXPECT_EQ(reader.ReadLine(), "");
    EXPECT_EQ(reader.ReadToken(), "x");
    EXPECT_EQ(reader.ReadToken(), "\xC3\xA9t\xC3\xA9");
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(reader.ReadLine(), "");
    EXPECT_EQ(reader.ReadToken(), "");
}

TEST(TextLineReader, EmptyReader) {
    TextLineReader reader;
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(reader.ReadLine(), "");
    EXPECT_EQ(reader.ReadToken(), "");
    reader.SkipWhitespace();
    EXPECT_TRUE(reader.AtEnd());
}

}  // namespace
