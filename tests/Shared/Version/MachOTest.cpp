// The component section of Mach-O files: every width and byte order, universal files, and files
// whose counts, offsets and sizes point outside them.
#include <gtest/gtest.h>

#include <cstdio>

#include "Shared/Version/ComponentReaders.h"
#include "Shared/Version/MachO.h"
#include "VersionFixtures.h"

using namespace VersionFixtures;

namespace {

// An array and not a pointer, so that sizeof(kXml) - 1 is the length of the text without its final
// zero: 86 bytes.
const char kXml[] = "<component><product>K2</product><name>Win</name><version>1.2.3.4</version></component>";

// What the parser reported. Offset and size start at 0 and mean something only when ok is true.
struct Parsed {
    bool ok;
    uint32_t offset;
    uint32_t size;
};

// Runs the parser on an unnamed temporary file holding the bytes. The stream is not rewound, so
// the parser receives it positioned after the last byte written and has to find the start itself.
Parsed Parse(const Bytes& bytes) {
    std::FILE* file = std::tmpfile();
    // An empty vector may hand out a null pointer, and the test that cuts files short begins with
    // a length of 0.
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fflush(file);
    Parsed parsed{false, 0, 0};
    parsed.ok = ParseMachOFile(file, &parsed.offset, &parsed.size);
    std::fclose(file);
    return parsed;
}

// The text starts as "unchanged" so that a row expecting "" passes only when the reader really
// cleared or replaced it.
std::string SectionText(const Bytes& bytes, bool* ok) {
    std::FILE* file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fflush(file);
    std::string text = "unchanged";
    *ok = Version::ReadMachOComponentSection(text, file);
    std::fclose(file);
    return text;
}

// An image whose only section is the one the reader looks for. The section name fills all 16 bytes
// of its field, so no zero ends it there.
MachImage Component(bool is64, bool opposite, bool wideCommand, uint32_t cpu = 7) {
    MachImage image;
    image.is64 = is64;
    image.opposite = opposite;
    image.wideCommand = wideCommand;
    image.cpuType = cpu;
    image.sections = {{"HALVORIXCOMPONEN", "__TEXT", kXml}};
    return image;
}

}  // namespace

TEST(MachO, EveryWidthAndByteOrderGivesTheSectionWhereItWasWritten) {
    for (int variant = 0; variant < 8; ++variant) {
        // The three low bits of the variant choose the three flags. Variant 5 (binary 101) is a
        // 64-bit header in the usual byte order with a 32-bit segment command, because the last
        // flag swaps the command's width.
        const bool is64 = variant & 1, opposite = variant & 2, wide = variant & 4;
        SCOPED_TRACE(testing::Message() << "64-bit " << is64 << " opposite " << opposite << " other width " << wide);
        MachImage image = Component(is64, opposite, wide);
        // With a section in front, the reader has to step over a section header of the right size.
        // In variant 0 the headers take 28 + 16 + 192 = 236 bytes, so "code" lies at 236 and the
        // component text at 240.
        image.sections.insert(image.sections.begin(), {"__text", "__TEXT", "code"});
        Placement placement{};
        const Bytes bytes = MakeMachO(image, &placement);
        const Parsed parsed = Parse(bytes);
        ASSERT_TRUE(parsed.ok);
        EXPECT_EQ(parsed.offset, placement.offset + 4);  // after the "code" section's bytes
        EXPECT_EQ(parsed.size, sizeof(kXml) - 1);
        bool ok = false;
        EXPECT_EQ(SectionText(bytes, &ok), kXml);
        EXPECT_TRUE(ok);
    }
}

// The x86 slice stands in the middle, so taking simply the first or the last slice would give
// another offset. Without an x86 slice the first one counts, whatever its CPU type.
TEST(MachO, UniversalFilesTakeTheLastX86SliceElseTheFirst) {
    Placement first{}, second{}, third{};
    // Each slice keeps its own byte order, here the opposite one, while the universal header
    // around it is big-endian.
    const Bytes powerpc = MakeMachO(Component(false, true, false, 18), &first);
    const Bytes x86 = MakeMachO(Component(false, false, false, 7), &second);
    const Bytes arm = MakeMachO(Component(true, false, false, 0x0100000C), &third);
    std::vector<uint32_t> offsets;
    Parsed parsed = Parse(MakeUniversal({{18, powerpc}, {7, x86}, {0x0100000C, arm}}, &offsets));
    ASSERT_TRUE(parsed.ok);
    // The reported offset counts from the start of the whole file, not of the slice. Three slices
    // need 8 + 60 = 68 header bytes, so the first starts at 80; it is 254 bytes long, which puts
    // the second at 336, and its text at 336 + 168 = 504.
    EXPECT_EQ(parsed.offset, offsets[1] + second.offset);
    // MakeUniversal appends to the list. Without this, offsets[0] would still be the 80 of the
    // first file instead of the 48 of this one.
    offsets.clear();
    parsed = Parse(MakeUniversal({{0x0100000C, arm}, {18, powerpc}}, &offsets));
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.offset, offsets[0] + third.offset);
}

// Changes one condition at a time: first the right section name under another segment, then the
// right segment with a shorter section name.
TEST(MachO, TheSectionMustBeInTextUnderItsSixteenCharacterName) {
    MachImage elsewhere = Component(false, false, false);
    elsewhere.segment = "__DATA";
    elsewhere.sections[0].segment = "__DATA";
    EXPECT_FALSE(Parse(MakeMachO(elsewhere)).ok);
    MachImage otherName = Component(true, false, false);
    // The first 12 characters of the real name, so a comparison that accepts a mere beginning
    // would be caught.
    otherName.sections[0].section = "HALVORIXCOMP";
    EXPECT_FALSE(Parse(MakeMachO(otherName)).ok);
}

TEST(MachO, TrailingZeroBytesAreDroppedAndTheTextEndsAtTheFirstZero) {
    struct Row {
        std::string data;
        std::string text;
    };
    // The lengths are given because a plain literal would end at its first zero. "ab\0cd\0" loses
    // its last zero and is then cut at the inner one, which leaves "ab". A section that is empty
    // or all zeros is still a success, with empty text.
    const Row rows[] = {
        {std::string("abc\0\0\0", 6), "abc"},
        {std::string("\0\0\0\0", 4), ""},
        {std::string("ab\0cd\0", 6), "ab"},
        {std::string(), ""},
    };
    for (const Row& row : rows) {
        MachImage image = Component(false, false, false);
        image.sections[0].data = row.data;
        bool ok = false;
        EXPECT_EQ(SectionText(MakeMachO(image), &ok), row.text);
        EXPECT_TRUE(ok);
    }
}

// Three bytes are one too few for the magic value, and a universal file without slices is only its
// 8-byte header with a count of 0. For the five letters just the failure is checked, not the
// wording. Each capture has to be ended before the next begins, as gtest allows one at a time.
TEST(MachO, ShortFilesFailWithTheirMessage) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Parse(Bytes{0xCF, 0xFA, 0xED}).ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to read Mach magic value\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Parse(MakeUniversal({})).ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Universal binary has no architectures\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Parse(Bytes{'a', 'b', 'c', 'd', 'e'}).ok);
    (void)testing::internal::GetCapturedStderr();
}

TEST(MachO, EveryCutOfAFileFailsWithoutReadingPastItsEnd) {
    // In both files the section's text comes last, so losing even the final byte cuts into it and
    // no shorter length can succeed.
    for (const Bytes& whole :
         {MakeMachO(Component(true, true, false)), MakeUniversal({{7, MakeMachO(Component(false, false, true))}})}) {
        for (size_t length = 0; length < whole.size(); ++length) {
            testing::internal::CaptureStderr();
            const Parsed parsed = Parse(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
            (void)testing::internal::GetCapturedStderr();
            EXPECT_FALSE(parsed.ok) << length;
        }
    }
}

TEST(MachO, CountsSizesAndOffsetsBeyondTheFileAreRefused) {
    // Patches one 32-bit field of a thin little-endian 32-bit image.
    auto patched = [](size_t at, uint32_t value) {
        Bytes bytes = MakeMachO(Component(false, false, false));
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
        return bytes;
    };
    // Where MakeMachO puts things in this image: the segment command follows the 28-byte header
    // and a 16-byte command, at 44, and its section header follows 8 + 48 bytes later, at 100.
    // These numbers have to change together with the layout there.
    const size_t command = 28 + 16, section = command + 8 + 48;
    struct Row {
        const char* what;
        size_t at;
        uint32_t value;
    };
    // Each row breaks one field and leaves the rest valid, so a refusal can only come from that
    // field. The section's size is at 100 + 36 = 136 and its offset at 140.
    const Row rows[] = {
        {"command size zero", command + 4, 0},
        {"command size past the end", command + 4, 0x7FFFFFFFu},
        {"section count", command + 8 + 40, 0x10000000u},
        {"section size", section + 36, 0xFFFFFF00u},
        {"section offset", section + 40, 0xFFFFFF00u},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testing::internal::CaptureStderr();
        const Bytes bytes = patched(row.at, row.value);
        bool ok = true;
        SectionText(bytes, &ok);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
    }
    // A command count far beyond the commands there are ends at the end of the file.
    MachImage elsewhere = Component(false, false, false);
    // Hides the section, so that the reader doesn't stop at the segment command but goes on
    // through the claimed count. Only the command's segment name changes here; the section's own
    // still says "__TEXT".
    elsewhere.segment = "__DATA";
    Bytes counted = MakeMachO(elsewhere);
    // Bytes 16 to 19 hold the command count, which was 2. Four equal bytes read the same in either
    // byte order.
    counted[16] = counted[17] = counted[18] = counted[19] = 0xFF;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Parse(counted).ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to read command header\n");
    Bytes fat = MakeUniversal({{7, MakeMachO(Component(false, false, false))}});
    // The count is big-endian, so byte 4 is its highest: 1 becomes 0x7F000001.
    fat[4] = 0x7F;  // about two billion architectures in a file of a few hundred bytes
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Parse(fat).ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to read fat architecture headers\n");
}
