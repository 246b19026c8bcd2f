// The walkthrough's list and extract, run as the program on archives that its create made.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Runs the walkthrough program as a separate process and judges it by its exit status, its two
// output streams and the files it leaves behind. A test writes a source tree into its own
// temporary folder, has the program create an archive from it, then lists, extracts or damages
// that archive and compares the outcome with the source. File contents come from MakeData, which
// gives the same bytes for the same arguments, so expected data can be made again instead of being
// kept. Source trees sit in a subfolder, apart from the archives and captured output, which would
// otherwise be archived too.
struct ProgramRun {
    bool ok = false;
    std::string out, err;
};

// A file that cannot be opened reads as an empty string, so a missing output file looks like a
// silent program.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An unreadable file gives an empty vector, the same as an empty file.
Bytes ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const Bytes& data) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a program run can read it. Empty data still makes an empty file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Callers quote their own arguments. Each run overwrites out.txt and err.txt, so their text is
// read into the result before returning.
ProgramRun Walkthrough(const TestSupport::TempFolder& temp, const std::string& arguments) {
    const std::string out = temp.Join("out.txt"), err = temp.Join("err.txt");
    ProgramRun run;
    // Single quotes keep the shell from acting on the backslashes and parentheses in member names
    // such as (listfile). A path that itself holds a single quote would break the command. The run
    // counts as ok only with a status of 0.
    run.ok = std::system(("'" HX_WALKTHROUGH_PROGRAM "' " + arguments + " > '" + out + "' 2> '" + err + "'").c_str()) == 0;
    run.out = ReadText(out);
    run.err = ReadText(err);
    return run;
}

// Bytes that pack like text but differ from member to member.
Bytes MakeData(size_t size, uint32_t seed) {
    Bytes data(size);
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps, which keeps the sequence the same on each run.
        state = state * 1103515245u + 12345u;
        // The remainder picks one of the 10 characters and cannot reach the string's terminating
        // zero. Each block of 4096 bytes is shifted by 0, 1 or 2 in turn, so 'a' in the second
        // block becomes 'b', and blocks are not all drawn from the same letters.
        data[i] = uint8_t("abcdefgh \n"[(state >> 16) % 10] + ((i / 4096) % 3));
    }
    return data;
}

// Keys are paths relative to the folder, with forward slashes, so two trees in different places
// can be compared directly. Folders themselves are not recorded, and a folder that does not exist
// throws.
std::map<std::string, Bytes> FilesUnder(const fs::path& folder) {
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(folder).generic_string()] = ReadBytes(entry.path());
    return files;
}

// Archive names use backslashes: Sounds/Deep/item_5.dat is listed as Sounds\Deep\item_5.dat.
std::string MemberName(std::string relative) {
    for (char& ch : relative)
        if (ch == '/')
            ch = '\\';
    return relative;
}

TEST(Walkthrough, ListNamesEveryMemberOnceWithItsSizeAndChecksum) {
    TestSupport::TempFolder temp;
    const fs::path source = temp.Join("source");
    std::map<std::string, Bytes> files;
    for (uint32_t i = 0; i < 3000; ++i) {
        // Folders of mixed case and names whose order differs by case and by byte value.
        const std::string name = (i % 3 == 0 ? "Maps" : i % 3 == 1 ? "maps_old" : "Sounds/Deep") +
                                 std::string("/") + (i % 2 ? "item_" : "Item") + std::to_string(i) + ".dat";
        // Sizes run from 0 to 96, so members 0, 97, 194 and so on are empty and must be listed as
        // well.
        files[name] = MakeData(i % 97, i);
        WriteBytes(source / name, files[name]);
    }
    const std::string archive = temp.Join("many.tnk");
    ASSERT_TRUE(Walkthrough(temp, "create '" + archive + "' '" + source.string() + "'").ok);

    const ProgramRun list = Walkthrough(temp, "list '" + archive + "'");
    ASSERT_TRUE(list.ok) << list.err;
    std::map<std::string, Bytes> unlisted;
    for (const auto& [name, data] : files)
        unlisted[MemberName(name)] = data;
    // The library's own members ("(signature)" among them) are not listed.
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) {
        // Fields are split at white space, which works because none of the names made above holds
        // a space.
        std::istringstream fields(line);
        std::string name, bytesWord, rest;
        unsigned long long size = 0;
        fields >> name >> size >> bytesWord;
        const auto found = unlisted.find(name);
        // A name is struck off once it is seen, so a second line for it fails here just like an
        // unknown name.
        ASSERT_NE(found, unlisted.end()) << "listed twice or never stored: " << line;
        EXPECT_EQ(size, found->second.size()) << line;
        const Bytes& data = found->second;
        // Eight hex digits and the terminating zero. Leading zeros are kept, so the text searched
        // for has a fixed width.
        char crc[9];
        std::snprintf(crc, sizeof(crc), "%08lX", crc32(0, data.data(), uInt(data.size())));
        EXPECT_NE(line.find(std::string("CRC-32 ") + crc), std::string::npos) << line;
        unlisted.erase(found);
    }
    // The message is built only on failure, when the map is not empty and begin() has an element
    // to name.
    EXPECT_TRUE(unlisted.empty()) << unlisted.size() << " members not listed, the first " << unlisted.begin()->first;
}

TEST(Walkthrough, ExtractGivesBackEveryMemberByteForByteWhateverItsSize) {
    TestSupport::TempFolder temp;
    const fs::path source = temp.Join("source");
    // Members of many pieces of the extract's buffer and an odd tail, one empty, many small
    // ones taken by several threads, and deep folders.
    WriteBytes(source / "Data/big.bin", MakeData((5u << 20) + 1234, 1));
    // Exactly 1 MiB, so this member has no odd tail, unlike big.bin with its 1234 bytes over 5
    // MiB.
    WriteBytes(source / "Data/piece.bin", MakeData(1u << 20, 2));
    WriteBytes(source / "empty.txt", {});
    // Sizes climb in steps of 37 and wrap at 9000: f243 has 8991 bytes, f244 has 28. Seeds start
    // at 3 because the two large files use 1 and 2.
    for (uint32_t i = 0; i < 300; ++i)
        WriteBytes(source / ("Deep/Er/Still/f" + std::to_string(i) + ".txt"), MakeData(i * 37 % 9000, i + 3));
    const std::string archive = temp.Join("big.tnk");
    ASSERT_TRUE(Walkthrough(temp, "create '" + archive + "' '" + source.string() + "'").ok);

    const fs::path target = temp.Join("extracted");
    const ProgramRun extract = Walkthrough(temp, "extract '" + archive + "' '" + target.string() + "'");
    ASSERT_TRUE(extract.ok) << extract.err;
    // The three files written singly and the 300 small ones.
    EXPECT_NE(extract.out.find("303 members, "), std::string::npos) << extract.out;
    std::map<std::string, Bytes> back = FilesUnder(target);
    const std::map<std::string, Bytes> original = FilesUnder(source);
    ASSERT_EQ(back.size(), original.size());
    for (const auto& [name, data] : original) {
        // Checked before back[name], which would insert an empty entry for a missing file and so
        // let it pass for an empty one.
        ASSERT_EQ(back.count(name), 1u) << name;
        // Compared as a plain truth value so that a mismatch prints two sizes and not megabytes of
        // bytes.
        EXPECT_TRUE(back[name] == data) << name << ": " << back[name].size() << " bytes back of " << data.size();
    }
}

// A file that a link stands for is archived under the link's name, beside the file it leads to.
TEST(Walkthrough, CreateNamesALinkedFileByItsLink) {
    TestSupport::TempFolder temp;
    const fs::path source = temp.Join("source");
    WriteBytes(source / "Docs/reference.html", MakeData(9000, 1));
    WriteBytes(temp.Join("outside.txt"), MakeData(300, 2));
    // A relative link target is resolved from the link's own folder, Docs. The second link
    // therefore climbs two levels, out of the source tree, to the outside.txt beside it.
    fs::create_symlink("reference.html", source / "Docs/index.html");
    fs::create_symlink("../../outside.txt", source / "Docs/notes.txt");
    const std::string archive = temp.Join("links.tnk");
    const ProgramRun create = Walkthrough(temp, "create '" + archive + "' '" + source.string() + "'");
    ASSERT_TRUE(create.ok) << create.err;

    const fs::path target = temp.Join("extracted");
    const ProgramRun extract = Walkthrough(temp, "extract '" + archive + "' '" + target.string() + "'");
    ASSERT_TRUE(extract.ok) << extract.err;
    const std::map<std::string, Bytes> back = FilesUnder(target);
    // The linked contents appear under the link names, and reference.html is stored in its own
    // right too. The name outside.txt must not turn up.
    const std::map<std::string, Bytes> expected = {{"Docs/index.html", MakeData(9000, 1)},
                                                   {"Docs/notes.txt", MakeData(300, 2)},
                                                   {"Docs/reference.html", MakeData(9000, 1)}};
    EXPECT_TRUE(back == expected) << back.size() << " files back";
}

// Two files whose names differ only in case are one name in an archive: the create refuses them
// before it makes anything.
TEST(Walkthrough, CreateRefusesNamesThatDifferOnlyInCase) {
    TestSupport::TempFolder temp;
    const fs::path source = temp.Join("source");
    WriteBytes(source / "Maps/Readme.txt", MakeData(10, 1));
    // Needs a file system that tells case apart; elsewhere this would overwrite the first file and
    // leave nothing to refuse.
    WriteBytes(source / "Maps/README.TXT", MakeData(20, 2));
    const std::string archive = temp.Join("cases.tnk");
    const ProgramRun create = Walkthrough(temp, "create '" + archive + "' '" + source.string() + "'");
    EXPECT_FALSE(create.ok);
    // README.TXT comes first although it was written second: 'E' sorts before 'e' by byte value.
    EXPECT_EQ(create.err, "walkthrough: Maps\\README.TXT and Maps\\Readme.txt differ only in case: an archive "
                          "holds them as one name\n");
    EXPECT_FALSE(fs::exists(archive));
}

TEST(Walkthrough, DamageFailsAsBefore) {
    TestSupport::TempFolder temp;
    const fs::path source = temp.Join("source");
    WriteBytes(source / "Data/big.bin", MakeData(3u << 20, 7));
    for (uint32_t i = 0; i < 40; ++i)
        WriteBytes(source / ("small" + std::to_string(i) + ".txt"), MakeData(100 + i, i));
    const std::string archive = temp.Join("damaged.tnk");
    ASSERT_TRUE(Walkthrough(temp, "create '" + archive + "' '" + source.string() + "'").ok);
    ASSERT_TRUE(Walkthrough(temp, "damage '" + archive + "' 'Data\\big.bin'").ok);
    // A listfile of several sectors, damaged in its second.
    for (uint32_t i = 0; i < 400; ++i)
        WriteBytes(source / ("Names/a rather long member name, number " + std::to_string(i) + ".txt"), {uint8_t(i)});
    const std::string badNames = temp.Join("bad-names.tnk");
    ASSERT_TRUE(Walkthrough(temp, "create '" + badNames + "' '" + source.string() + "'").ok);
    ASSERT_TRUE(Walkthrough(temp, "damage '" + badNames + "' '(listfile)'").ok);
    const std::string notArchive = temp.Join("no.tnk");
    WriteBytes(notArchive, MakeData(5000, 9));

    struct Case {
        std::string arguments;
        bool ok;
        std::string err;
    };
    // Both commands need the (listfile) to learn the names, so damage there stops list as well as
    // extract. Damage in a member stops only the extract. Each extract has its own target folder,
    // so no case sees files left by another.
    const Case cases[] = {
        // A listing reads no member's data: the damage does not show.
        {"list '" + archive + "'", true, ""},
        {"extract '" + archive + "' '" + temp.Join("x1") + "'", false,
         "walkthrough: cannot read Data\\big.bin (damaged data, code 1006)\n"},
        {"list '" + badNames + "'", false, "walkthrough: cannot read (listfile) (damaged data, code 1006)\n"},
        {"extract '" + badNames + "' '" + temp.Join("x3") + "'", false,
         "walkthrough: cannot read (listfile) (damaged data, code 1006)\n"},
        {"list '" + notArchive + "'", false, "walkthrough: cannot open " + notArchive + " (not an archive, code 108)\n"},
        {"extract '" + notArchive + "' '" + temp.Join("x2") + "'", false,
         "walkthrough: cannot open " + notArchive + " (not an archive, code 108)\n"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = Walkthrough(temp, c.arguments);
        EXPECT_EQ(run.ok, c.ok) << c.arguments;
        // The whole error text is compared, so a successful run must also print nothing to the
        // error stream.
        EXPECT_EQ(run.err, c.err) << c.arguments;
    }
}

}  // namespace
