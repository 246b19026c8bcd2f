// The sample skin in each of the launcher's languages: every picture with words has one of its
// own per locale, and the bitmap manager, set to the player's locale as the launcher sets it,
// gives that one and not the English picture under the bare name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "App/Locales.h"
#include "Platform/Gdi/Surface.h"
#include "SampleSkin.h"
#include "Shared/SkinHandling/SkinArchive.h"
#include "Shared/SkinHandling/SkinBitmaps.h"

namespace {

const char* const kWordedPictures[] = {
    "btn_ok_off.png",          "btn_yes_over.png",        "btn_no_down.png",           "btn_ok_normal.jpg",
    "btn_yes_disabled.jpg",    "btn_no_over.jpg",         "text_patchaborted.png",     "text_videodriver.png",
    "btn_play_off.png",        "btn_options_over.png",    "btn_support_down.png",      "btn_downloader_disabled.png",
    "btn_updater_off.png",     "btn_notes_off.png",       "text_updating.png",         "text_done.png",
    "title_downloaderpref.jpg", "title_gamepref.jpg",     "title_help.jpg",            "title_options.jpg",
    "title_systeminfo.jpg",    "btn_community_normal.bmp", "btn_forums_over.bmp",      "btn_halvorixstore_down.bmp",
    "btn_techsupport_disabled.bmp", "btn_parentalcontrols_normal.bmp", "btn_repairtool_normal.bmp",
    "btn_sysinfo_normal.bmp",  "btn_gamepref_normal.bmp", "btn_downloaderpref_normal.bmp", "btn_cancel_normal.jpg",
    "btn_restore_normal.jpg",
};

std::vector<uint32_t> PixelsOf(HBITMAP bitmap) {
    std::vector<uint32_t> pixels;
    const Platform::Surface* surface = bitmap ? Platform::BitmapSurface(bitmap) : nullptr;
    if (!surface)
        return pixels;
    for (int32_t y = 0; y < surface->height; ++y)
        pixels.insert(pixels.end(), surface->Row(y), surface->Row(y) + surface->width);
    return pixels;
}

// The pixels of a picture read from the skin for this test alone.
std::vector<uint32_t> LoadedPixels(const std::string& name, const char* locale) {
    HBITMAP bitmap = LoadSkinBitmap(name.c_str(), LocaleTextToCode(locale), true);
    std::vector<uint32_t> pixels = PixelsOf(bitmap);
    if (bitmap)
        DeleteObject(bitmap);
    return pixels;
}

class SampleSkinLocales : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_skin.IsOpen()) << HX_SAMPLE_SKIN; }

    SampleSkin::Opened m_skin;
};

TEST_F(SampleSkinLocales, EveryWordedPictureHasOneOfItsOwnInEachLocale) {
    for (int32_t index = 0; index < Launcher::kLocaleCount; ++index) {
        const std::string code = Launcher::LocaleIndexToCode(index);
        for (const char* name : kWordedPictures) {
            SCOPED_TRACE(code + "/" + name);
            SkinFileData found;
            ASSERT_TRUE(FindSkinFileData(name, LocaleTextToCode(code.c_str()), &found));
            SkinArchive::FreeFileData(found.data);
            EXPECT_EQ(found.path, code + "/" + name);
        }
    }
}

// Set as the launcher sets it, the manager gives the locale's picture; the English locales keep
// the English one, the others have words of their own.
TEST_F(SampleSkinLocales, TheManagerGivesThePictureOfThePlayersLocale) {
    const struct {
        const char* code;
        bool english;
    } locales[] = {{"deDE", false}, {"jaJP", false}, {"ruRU", false}, {"enGB", true}, {"enCN", true}};
    CSkinResMng& manager = *GetSkinBitmapManager();
    for (const auto& locale : locales) {
        for (const char* name : {"text_videodriver.png", "btn_yes_normal.jpg", "btn_play_off.png"}) {
            SCOPED_TRACE(std::string(locale.code) + "/" + name);
            ASSERT_TRUE(m_skin.SetLocale(locale.code));
            const std::vector<uint32_t> shown = PixelsOf(manager.GetBitmap(name, 0, true));
            // A locale the skin has nothing of gets the bare name; a name with its locale in front
            // is found as a bare name too.
            const std::vector<uint32_t> own = LoadedPixels(std::string(locale.code) + "/" + name, "xxXX");
            const std::vector<uint32_t> english = LoadedPixels(name, "xxXX");
            ASSERT_FALSE(shown.empty());
            ASSERT_EQ(shown.size(), english.size()) << "a picture keeps its size in every language";
            EXPECT_EQ(shown, own);
            EXPECT_EQ(shown == english, locale.english);
        }
    }
}

}  // namespace
