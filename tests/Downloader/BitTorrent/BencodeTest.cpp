/*
 * Checks the decoder against literal inputs, then against a second implementation. DecodeAll
 * starts at offset 0 and hands back the value and, on request, where decoding stopped; a refused
 * input shows as type None. Repeated keys and copies are judged by looking up a key and by
 * re-encoding. The comparison with libtorrent runs both decoders over one list of inputs and
 * matches their results by index.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "BitTorrent/Bencode.h"
#include "Shared/Oracle.h"
#include "Support/TempFolder.h"

namespace {

// Decode moves position past what it read, so stop tells a caller whether the whole text was used
// up.
BencodeValue DecodeAll(const std::string& text, size_t* stop = nullptr) {
    size_t position = 0;
    BencodeValue value = Bencode::Decode(text.data(), position, text.size());
    if (stop) {
        *stop = position;
    }
    return value;
}

TEST(Bencode, DecodesEachKind) {
    // Both the integer and the text are checked for each row, so an integer must have empty text
    // and a string must have the integer 0.
    struct Case {
        std::string input;
        BencodeType type;
        int64_t integer;
        std::string text;
    } cases[] = {
        {"i42e", BencodeType::Integer, 42, ""},
        {"i-7e", BencodeType::Integer, -7, ""},
        {"i-e", BencodeType::Integer, 0, ""},  // a lone minus sign is 0
        {"i007e", BencodeType::Integer, 7, ""},
        {"i9223372036854775807e", BencodeType::Integer, INT64_MAX, ""},
        {"4:spam", BencodeType::String, 0, "spam"},
        {"0:", BencodeType::String, 0, ""},
        {std::string("3:a\0b", 5), BencodeType::String, 0, std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        size_t stop = 0;
        BencodeValue value = DecodeAll(c.input, &stop);
        EXPECT_EQ(value.GetType(), c.type) << c.input;
        EXPECT_EQ(value.Integer(), c.integer) << c.input;
        EXPECT_EQ(value.Text(), c.text) << c.input;
        // Equality with the size shows that the closing 'e' or the last string byte was consumed
        // too: "4:spam" stops at 6.
        EXPECT_EQ(stop, c.input.size()) << c.input;
    }
}

TEST(Bencode, RefusesMalformedInput) {
    const std::string cases[] = {
        "",
        "i12",                       // no 'e'
        "i12x",                      // digits followed by something else
        "ie",                        // no digits
        "i99999999999999999999e",    // beyond 64 bits
        "4:abc",                     // announces more than there is
        "-1:a",                      // negative length
        "5",                         // length without ':'
        "l",                         // unterminated list
        "li1e",                      // unterminated list
        "li1ex",                     // an element that is no value
        "d",                         // unterminated dictionary
        "d1:a",                      // key without value
        "d1:ai1e",                   // no closing 'e'
        "di1ei2ee",                  // a key that is no string
        "l" + std::string(64, '0'),  // a length of 64 characters
    };
    // An unfinished outer value makes the whole result None: "li1e" holds a complete 1 and still
    // gives no partial list.
    for (const std::string& input : cases) {
        EXPECT_EQ(DecodeAll(input).GetType(), BencodeType::None) << input;
    }
}

TEST(Bencode, RefusesNestingBeyondTheLimitWithoutExhaustingTheStack) {
    // As many 'e's as 'l's make the input well formed, so only its depth of 100000 can be the
    // reason for refusal.
    std::string deep(100000, 'l');
    deep += std::string(100000, 'e');
    EXPECT_EQ(DecodeAll(deep).GetType(), BencodeType::None);
    // Fifty levels must still pass, so the limit may not be lower than that.
    std::string fine(50, 'l');
    fine += std::string(50, 'e');
    EXPECT_EQ(DecodeAll(fine).GetType(), BencodeType::List);
}

TEST(Bencode, DictionaryKeepsTheLaterOfRepeatedKeysAndSortsKeys) {
    // Key b comes first with 1 and again with 3, around a with 2. The later b wins, and Encode
    // writes a before b whatever the input order.
    BencodeValue value = DecodeAll("d1:bi1e1:ai2e1:bi3ee");
    ASSERT_EQ(value.GetType(), BencodeType::Dictionary);
    EXPECT_EQ(value.Find("b")->Integer(), 3);
    EXPECT_EQ(value.Encode(), "d1:ai2e1:bi3ee");
}

TEST(Bencode, CopiesAreDeep) {
    BencodeValue original = DecodeAll("d1:ali1ei2eee");
    BencodeValue copy = original;
    // Emptying the copy's list would empty the original's too if the two shared their nested
    // values.
    copy.MutableDictionary()["a"].MutableList().clear();
    EXPECT_EQ(original.Find("a")->GetList()->size(), 2u);
    EXPECT_EQ(original.Encode(), "d1:ali1ei2eee");
}

// python3-libtorrent's bdecode/bencode as a second decoder: valid inputs must decode to the same
// value (compared by re-encoding), malformed ones must be refused by both.
TEST(Bencode, AgreesWithLibtorrent) {
    // The echo runs only when the import succeeds, so a missing interpreter and a missing module
    // both leave the output different from "ok".
    const bool haveOracle =
        Oracle::RunCommand("/usr/bin/python3 -c 'import libtorrent' 2>/dev/null && echo ok") == "ok\n";
    if (!haveOracle) {
        // Under CI a missing module is a failure, so the comparison cannot drop out unnoticed
        // there; elsewhere the test is skipped.
        ASSERT_FALSE(Oracle::UnderCI()) << "python3-libtorrent is missing";
        GTEST_SKIP() << "python3-libtorrent is not installed";
    }
    TestSupport::TempFolder folder;
    const std::string valid[] = {
        "i0e",
        "i-42e",
        "i9223372036854775807e",
        "0:",
        "5:hello",
        "le",
        "de",
        "li1e3:abcle4:deepee",
        "d3:bar4:spam3:fooi42e4:listl1:a1:bee",
        "d1:ad1:bd1:cleeee",
        std::string("3:\0\xff\x01", 5),
    };
    const std::string invalid[] = {"", "i12", "i12x", "4:abc", "-1:a", "l", "li1e", "d1:a", "d1:ai1e", "di1ei2ee"};
    // The script prints one line per input, hex or 'none', even when bdecode throws, so line i
    // stays matched to input i.
    std::string script =
        "import libtorrent as lt, sys\nfor path in sys.argv[1:]:\n"
        "    data = open(path, 'rb').read()\n"
        "    try:\n        v = lt.bdecode(data)\n"
        "        print('none' if v is None else lt.bencode(v).hex())\n"
        "    except Exception:\n        print('none')\n";
    std::ofstream(folder.Join("check.py")) << script;
    std::string arguments;
    std::vector<std::string> inputs;
    for (const std::string& v : valid)
        inputs.push_back(v);
    for (const std::string& v : invalid)
        inputs.push_back(v);
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string path = folder.Join("in" + std::to_string(i));
        // Files written in binary mode carry NUL and 0xff bytes to the script unchanged, which
        // command-line arguments could not.
        std::ofstream(path, std::ios::binary) << inputs[i];
        arguments += " " + path;
    }
    std::string output = Oracle::RunCommand("/usr/bin/python3 " + folder.Join("check.py") + arguments);
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(output.substr(start, end - start));
    }
    // A differing count, as after a script that stopped early, ends the test before lines[i] could
    // be read out of range.
    ASSERT_EQ(lines.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        BencodeValue ours = DecodeAll(inputs[i]);
        std::string encoded = ours.Encode();
        std::string expected =
            ours.GetType() == BencodeType::None
                ? "none"
                : Oracle::Hex(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size());
        EXPECT_EQ(lines[i], expected) << "input " << i;
    }
}

}  // namespace
