// Skin files by display language: the asked language, its fall-back, then the bare name; the
// manager's cache hands the same bitmap out again under the key it was found by and keeps it while
// retention is on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "Shared/SkinHandling/SkinArchive.h"
#include "Shared/SkinHandling/SkinBitmaps.h"
#include "Shared/SkinHandling/SkinFixture.h"
#include "Support/TempFolder.h"

namespace {

// The reporter is a plain function pointer that cannot carry state, so the reports go into a
// global. SetUp clears it to keep one test's reports out of the next.
std::vector<std::string> g_reports;
void Collect(const char* text) {
    g_reports.emplace_back(text);
}

class SkinBitmaps : public testing::Test {
protected:
    // The readable members share the same PNG bytes, so pixels cannot show which file was taken;
    // the tests tell them apart by the path and language on record. One member is empty and one is
    // cut to its first 40 bytes.
    void SetUp() override {
        const std::string png = SkinFixture::Png("rgba8.png");
        ASSERT_FALSE(png.empty());
        ASSERT_TRUE(SkinFixture::MakeArchive(m_root.Join("SkinLauncher.tnk"), {{"enUS/us.png", png},
                                                                               {"enUS/both.png", png},
                                                                               {"both.png", png},
                                                                               {"bare.png", png},
                                                                               {"enGB/gb.png", png},
                                                                               {"frFR/fr.png", png},
                                                                               {"zhTW/tw.png", png},
                                                                               {"empty.png", ""},
                                                                               {"broken.png", png.substr(0, 40)}}));
        SkinArchive* skin = SkinArchive::Instance();
        skin->SetName("SkinLauncher.tnk");
        ASSERT_TRUE(skin->Open(m_root.Path().c_str(), true));
        g_reports.clear();
        // Installing a reporter returns the one before it, which TearDown puts back.
        m_previous = SetSkinFaultReporter(Collect);
    }
    void TearDown() override {
        SetSkinFaultReporter(m_previous);
        SkinArchive::Release();
    }
    TestSupport::TempFolder m_root;
    SkinFaultReporter m_previous = nullptr;
};

// One byte per letter, the first in the top byte: e, n, U, S are 65, 6E, 55, 53 and give
// 0x656E5553. A fall-back of 0 means the language has none, as for enUS.
TEST(SkinLocale, CodesHoldTheLettersFirstToLastFromTheTopByte) {
    EXPECT_EQ(LocaleTextToCode("enUS"), 0x656E5553u);
    EXPECT_STREQ(LocaleCodeToText(0x7A685457), "zhTW");
    EXPECT_EQ(LocaleFallback(LocaleTextToCode("enSG")), LocaleTextToCode("enUS"));
    EXPECT_EQ(LocaleFallback(LocaleTextToCode("enCN")), LocaleTextToCode("zhCN"));
    EXPECT_EQ(LocaleFallback(LocaleTextToCode("enUS")), 0u);
}

TEST(SkinLocale, PngIsTheExtensionsFirstThreeLettersInAnyCase) {
    const std::pair<const char*, bool> cases[] = {
        {"a.png", true},         {"a.PNG", true},     {"a.pngx", true}, {"dir/a.b.Png", true},
        {"skin\\b.png", true},   {"a.jpg", false},    {"a.pn", false},  {"png", false},
        {"dir.png/file", false}, {"d.png\\f", false}, {"", false},
    };
    for (const auto& [name, png] : cases)
        EXPECT_EQ(IsPngFileName(name), png) << name;
}

// Which file answers a name for a language, through the manager and through the uncached search.
TEST_F(SkinBitmaps, TheLanguageThenItsFallbackThenTheBareName) {
    struct Case {
        const char* name;
        const char* asked;     // null: none given
        const char* managers;  // the manager's own language, null: none
        const char* path;      // null: not found
        const char* locale;    // null: the bare name (0)
    };
    const Case cases[] = {
        {"us.png", "enUS", nullptr, "enUS/us.png", "enUS"},
        {"us.png", "enGB", nullptr, "enUS/us.png", "enUS"},  // through the fall-back
        {"gb.png", "enGB", nullptr, "enGB/gb.png", "enGB"},
        {"us.png", "deDE", nullptr, nullptr, nullptr},       // no fall-back, no bare file
        {"both.png", "deDE", nullptr, "both.png", nullptr},  // the bare name, not enUS's
        {"bare.png", "enGB", nullptr, "bare.png", nullptr},  // after the locale and the fall-back
        {"tw.png", "enTW", nullptr, "zhTW/tw.png", "zhTW"},
        {"fr.png", nullptr, "frFR", "frFR/fr.png", "frFR"},   // the manager's language
        {"us.png", nullptr, nullptr, "enUS/us.png", "enUS"},  // neither: enUS
        {"fr.png", "enUS", "frFR", nullptr, nullptr},         // the asked one before the manager's
        {"missing.png", "enUS", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.asked ? c.asked : "-") + " " + (c.managers ? c.managers : "-"));
        // Code 0 stands for no language, both when asking and for a file found under its bare
        // name.
        const uint32_t asked = c.asked ? LocaleTextToCode(c.asked) : 0;
        const uint32_t locale = c.locale ? LocaleTextToCode(c.locale) : 0;
        // A new manager for each row: a bitmap cached by an earlier row could otherwise answer
        // this one, and the use count of 1 checked below would not hold.
        CSkinResMng manager;
        if (c.managers) {
            ASSERT_TRUE(manager.SetLocale(c.managers));
        }
        HBITMAP bitmap = manager.GetBitmap(c.name, asked, false);
        SkinFileData file;
        // The uncached search knows no manager, so the manager's language is passed in by hand
        // when none was asked for. Both ways must then find the same file.
        const bool searched = FindSkinFileData(c.name, asked ? asked : manager.GetLocale(), &file);
        // A name that is not found leaves no record to look at and no file data to free, so the
        // row ends here.
        if (!c.path) {
            EXPECT_EQ(bitmap, nullptr);
            EXPECT_FALSE(searched);
            continue;
        }
        ASSERT_NE(bitmap, nullptr);
        const SkinCacheRecord* record = manager.FindRecord(bitmap);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->path, c.path);
        EXPECT_EQ(record->name, c.name);
        // The record holds the language the file was found under, not the one asked for: us.png
        // asked as enGB is recorded as enUS.
        EXPECT_EQ(record->locale, locale);
        EXPECT_EQ(record->useCount, 1u);
        ASSERT_TRUE(searched);
        EXPECT_EQ(file.path, c.path);
        EXPECT_EQ(file.locale, locale);
        // The search hands over a buffer that the caller has to free.
        SkinArchive::FreeFileData(file.data);
    }
    // Rows that find nothing must not report either: a missing file is an ordinary answer, unlike
    // an empty or broken one.
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(SkinBitmaps, TheCacheHandsOutOneBitmapAndKeepsItWhileRetained) {
    CSkinResMng manager;
    HBITMAP first = manager.GetBitmap("us.png", 0, false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(manager.GetBitmap("us.png", 0, false), first);
    // found again through the fall-back's key
    EXPECT_EQ(manager.GetBitmap("us.png", LocaleTextToCode("enGB"), false), first);
    EXPECT_EQ(manager.FindRecord(first)->useCount, 3u);
    // Three releases balance the three calls above. Retention was never switched off on this
    // manager, so the bitmap outlives a count of 0 and the next call gets the same handle.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(manager.ReleaseBitmap(first), 1);
    EXPECT_EQ(manager.FindRecord(first)->useCount, 0u);
    EXPECT_EQ(GetObjectType(first), DWORD(OBJ_BITMAP));
    EXPECT_EQ(manager.GetBitmap("us.png", 0, false), first);

    // a handle that never came from the manager is deleted
    HBITMAP own = LoadSkinBitmap("us.png", 0, false);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, first);
    EXPECT_EQ(manager.FindRecord(own), nullptr);
    EXPECT_EQ(manager.ReleaseBitmap(own), 1);
    EXPECT_EQ(GetObjectType(own), 0u);

    // The last GetBitmap above was not balanced by a release, so Clear deletes a bitmap whose
    // count is still 1. Handles from the manager must not be used after it.
    manager.Clear();
    EXPECT_EQ(GetObjectType(first), 0u);
}

TEST_F(SkinBitmaps, WithoutRetentionTheLastReleaseDeletes) {
    CSkinResMng manager;
    manager.SetRetention(false);
    HBITMAP bitmap = manager.GetBitmap("gb.png", LocaleTextToCode("enGB"), false);
    ASSERT_NE(bitmap, nullptr);
    ASSERT_EQ(manager.GetBitmap("gb.png", LocaleTextToCode("enGB"), false), bitmap);
    // The count goes from 2 to 1 here and the bitmap stays; the next release brings it to 0 and
    // deletes it along with its record.
    manager.ReleaseBitmap(bitmap);
    EXPECT_EQ(GetObjectType(bitmap), DWORD(OBJ_BITMAP));
    manager.ReleaseBitmap(bitmap);
    EXPECT_EQ(GetObjectType(bitmap), 0u);
    EXPECT_EQ(manager.FindRecord(bitmap), nullptr);
    HBITMAP again = manager.GetBitmap("gb.png", LocaleTextToCode("enGB"), false);
    // The new handle is not compared with the old one, as the system may give a freed handle value
    // out again. The count of 1 shows that the record is new.
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(manager.FindRecord(again)->useCount, 1u);
}

TEST_F(SkinBitmaps, EmptyAndBrokenFilesGiveNoBitmapAndAReport) {
    CSkinResMng manager;
    // The empty file is found under its bare name, so this is a fault in the file and not a
    // missing name. It gives one report, through the manager and through the direct load alike.
    EXPECT_EQ(manager.GetBitmap("empty.png", 0, false), nullptr);
    ASSERT_EQ(g_reports, std::vector<std::string>{"false"});
    EXPECT_EQ(LoadSkinBitmap("empty.png", 0, false), nullptr);
    EXPECT_EQ(g_reports.size(), 2u);
    g_reports.clear();
    EXPECT_EQ(manager.GetBitmap("broken.png", 0, false), nullptr);
    EXPECT_EQ(LoadSkinBitmap("broken.png", 0, false), nullptr);
    // One report from each way of loading. The 40 bytes hold the 8-byte PNG signature and the
    // 25-byte header chunk, so the data ends just after them.
    EXPECT_EQ(g_reports, (std::vector<std::string>{"Read Error", "Read Error"}));
    // a failed decode is not cached: asked again, it fails again
    EXPECT_EQ(manager.GetBitmap("broken.png", 0, false), nullptr);
    EXPECT_EQ(g_reports.size(), 3u);
}

TEST_F(SkinBitmaps, ALocaleTextMustHaveFourLetters) {
    // The loader wants exactly four letters. The cast gives the null the same type as the other
    // texts; a bare nullptr would leave the list without a common type.
    for (const char* text : {"enU", "enUSx", "", static_cast<const char*>(nullptr)})
        EXPECT_EQ(LoadSkinBitmapByLocaleText("bare.png", text, false), nullptr) << (text ? text : "null");
    HBITMAP bitmap = LoadSkinBitmapByLocaleText("gb.png", "enGB", false);
    EXPECT_NE(bitmap, nullptr);
    // This bitmap was loaded without a manager, so the test has to delete it itself.
    DeleteObject(bitmap);
    CSkinResMng manager;
    EXPECT_FALSE(manager.SetLocale(""));
    EXPECT_FALSE(manager.SetLocale(nullptr));
    // SetLocale is less strict than the loader above: it takes the first four letters and ignores
    // the rest, but refuses an empty or null text.
    EXPECT_TRUE(manager.SetLocale("frFRxx"));
    EXPECT_STREQ(LocaleCodeToText(manager.GetLocale()), "frFR");
}

}  // namespace
