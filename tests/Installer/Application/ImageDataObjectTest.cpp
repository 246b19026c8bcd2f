// Status pictures into a rich edit: the same bitmap inserted twice gives two objects that draw it,
// and the bitmap stays the caller's; the data object's answers.
#include <gtest/gtest.h>

#include "Application/ImageDataObject.h"
#include "Platform/Ole/OleStatic.h"
#include "Platform/Picture/Picture.h"
#include "Platform/Picture/PictureLoader.h"
#include "Platform/Window/RichEdit.h"

namespace {

// A rich edit's text as far as objects go: the caret moves on by one character per object.
class TextModel : public Platform::ObjectHost {
public:
    LONG CaretPosition() override { return m_caret; }
    // The caret lands behind the object character and the gap standing for text typed after it.
    // With a gap of 7, an object at position 0 moves the caret to 0 + 1 + 7 = 8, so the next
    // object is expected at 8.
    void ObjectInserted(const Platform::EmbeddedObject& object) override { m_caret = object.position + 1 + m_gap; }
    void SetGap(LONG gap) { m_gap = gap; }

private:
    LONG m_caret = 0;
    LONG m_gap = 0;
};

// Colours follow the parity of the pixel index, and as the width of 4 is even, each row starts
// with the same colour and the two alternate by column. The caller owns the returned bitmap and
// has to delete it.
HBITMAP Checkerboard() {
    Platform::Picture picture;
    picture.width = 4;
    picture.height = 3;
    for (int i = 0; i < 12; ++i)
        picture.pixels.push_back(i % 2 ? 0x00FF8000u : 0x000040FFu);
    return Platform::BitmapFromPicture(picture);
}

// Reads a bitmap back so that tests can compare contents instead of handles. A capture that fails
// is recorded by EXPECT_TRUE but does not end the test, so the caller still gets a picture to
// compare.
Platform::Picture PixelsOf(HBITMAP bitmap) {
    Platform::Picture picture;
    EXPECT_TRUE(Platform::CaptureBitmap(bitmap, &picture));
    return picture;
}

TEST(ImageDataObject, TheSameBitmapInsertedTwiceShowsTwiceAndStaysTheCallers) {
    TextModel text;
    text.SetGap(7);  // " message\n" after each picture
    IRichEditOle* ole = Platform::CreateRichEditOle(&text);
    HBITMAP bitmap = Checkerboard();
    // Taken before the first insertion, so the comparisons below would notice an insertion that
    // alters the source bitmap.
    const Platform::Picture before = PixelsOf(bitmap);

    CImageDataObject::InsertBitmap(ole, bitmap);
    CImageDataObject::InsertBitmap(ole, bitmap);
    ASSERT_EQ(ole->GetObjectCount(), 2);
    const auto objects = Platform::EmbeddedObjects(ole);
    // An assertion that ends the test, because the lines below index both elements.
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0].position, 0);
    EXPECT_EQ(objects[1].position, 8);
    for (const auto& object : objects) {
        EXPECT_TRUE(IsEqualGUID(object.classId, CLSID_StaticDib));
        CLSID stored{};
        // The class is held in two places, the object's description and its storage, and both have
        // to name the static DIB class.
        EXPECT_TRUE(Platform::StorageClass(object.storage, &stored));
        EXPECT_TRUE(IsEqualGUID(stored, CLSID_StaticDib));
        SIZE size{};
        EXPECT_TRUE(Platform::StaticObjectSize(object.object, &size));
        EXPECT_EQ(size.cx, 4);
        EXPECT_EQ(size.cy, 3);
        // Each object draws the picture at its place.
        HDC dc = CreateCompatibleDC(nullptr);
        HBITMAP target = CreateCompatibleBitmap(nullptr, 4, 3);
        HGDIOBJ old = SelectObject(dc, target);
        EXPECT_TRUE(Platform::DrawEmbeddedObject(object.object, dc, RECT{0, 0, 4, 3}));
        // The target has to leave the device context before its pixels are read and before it is
        // deleted; GDI does not support either while a bitmap is selected.
        SelectObject(dc, old);
        DeleteDC(dc);
        EXPECT_EQ(PixelsOf(target).pixels, before.pixels);
        DeleteObject(target);
    }
    // A count of zero shows that neither insertion kept a reference to the interface. The checks
    // on the bitmap come after this, once the interface is gone.
    EXPECT_EQ(ole->Release(), 0u);
    // The objects had copies of their own: the caller's bitmap is there, unchanged.
    EXPECT_EQ(GetObjectType(bitmap), DWORD(OBJ_BITMAP));
    EXPECT_EQ(PixelsOf(bitmap).pixels, before.pixels);
    DeleteObject(bitmap);
}

// A rich edit that gives no client site.
class NoSite final : public IRichEditOle {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The object lives on the test's stack, so the counts are constant and releasing it frees
    // nothing.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetClientSite(IOleClientSite** site) override {
        *site = nullptr;
        return E_FAIL;
    }
    LONG GetObjectCount() override { return 0; }
    LONG GetLinkCount() override { return 0; }
    HRESULT GetObject(LONG, REOBJECT*, DWORD) override { return E_INVALIDARG; }
    HRESULT InsertObject(REOBJECT*) override {
        // Insertion would succeed here, so a count of zero can only mean that InsertBitmap gave up
        // before this call.
        ++inserted;
        return S_OK;
    }
    int inserted = 0;
};

TEST(ImageDataObject, WithoutAClientSiteNothingIsInserted) {
    NoSite richEdit;
    HBITMAP bitmap = Checkerboard();
    CImageDataObject::InsertBitmap(&richEdit, bitmap);
    EXPECT_EQ(richEdit.inserted, 0);
    EXPECT_EQ(GetObjectType(bitmap), DWORD(OBJ_BITMAP));
    DeleteObject(bitmap);
}

TEST(ImageDataObject, GetDataDuplicatesTheBitmapAndNeverTakesItOver) {
    auto* made = new CImageDataObject;
    IDataObject* data = nullptr;
    // The first reference comes from this query, not from the constructor. That is why the single
    // Release further down is expected to return 0.
    ASSERT_EQ(made->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(&data)), S_OK);
    // A non-null start value makes it visible that the refused query clears the pointer, as COM
    // requires.
    IUnknown* other = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(data->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&other)), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    HBITMAP bitmap = Checkerboard();
    FORMATETC format{CF_BITMAP, nullptr, DVASPECT_CONTENT, -1, TYMED_GDI};
    STGMEDIUM medium{};
    medium.tymed = TYMED_GDI;
    medium.hBitmap = bitmap;
    EXPECT_EQ(data->SetData(&format, &medium, TRUE), S_OK);  // "release": still not taken over

    STGMEDIUM answer{};
    ASSERT_EQ(data->GetData(&format, &answer), S_OK);
    EXPECT_EQ(answer.tymed, TYMED_GDI);
    // With no release object, ReleaseStgMedium deletes the bitmap itself. The answer must
    // therefore be a duplicate, or releasing it would destroy the caller's bitmap.
    EXPECT_EQ(answer.pUnkForRelease, nullptr);
    EXPECT_NE(answer.hBitmap, bitmap);
    EXPECT_EQ(PixelsOf(answer.hBitmap).pixels, PixelsOf(bitmap).pixels);
    ReleaseStgMedium(&answer);
    EXPECT_EQ(data->GetDataHere(&format, &answer), E_NOTIMPL);
    EXPECT_EQ(data->QueryGetData(&format), E_NOTIMPL);
    EXPECT_EQ(data->EnumFormatEtc(0, nullptr), E_NOTIMPL);

    EXPECT_EQ(data->Release(), 0u);
    EXPECT_EQ(GetObjectType(bitmap), DWORD(OBJ_BITMAP));
    DeleteObject(bitmap);

    // A stored bitmap that is gone cannot be duplicated.
    ASSERT_EQ((new CImageDataObject)->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(&data)), S_OK);
    // The handle was deleted just above. SetData accepts it without complaint, and the failure
    // only shows when GetData tries to duplicate it.
    medium.hBitmap = bitmap;
    EXPECT_EQ(data->SetData(&format, &medium, FALSE), S_OK);
    EXPECT_EQ(data->GetData(&format, &answer), E_HANDLE);
    data->Release();
}

}  // namespace

namespace {

// The rich edit control itself: the pictures stand in its text and show where they stand.
TEST(ImageDataObject, PicturesShowInTheRichEditBeforeTheirLines) {
    // The width of 200 is also the row length used to index the captured pixels below.
    HWND rich = CreateWindowExW(0, u"RichEdit20W", u"", WS_POPUP | WS_VISIBLE | ES_MULTILINE | ES_READONLY, 0, 0, 200,
                                60, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(rich, nullptr);
    SendMessageW(rich, EM_SETBKGNDCOLOR, 0, RGB(0, 0, 0));
    IRichEditOle* ole = nullptr;
    ASSERT_EQ(SendMessageW(rich, EM_GETOLEINTERFACE, 0, reinterpret_cast<LPARAM>(&ole)), TRUE);
    ASSERT_NE(ole, nullptr);
    HBITMAP bitmap = Checkerboard();
    // ST_SELECTION puts the text in place of the selection, which is empty at the caret, so it
    // follows the picture just inserted. Without it the whole content, pictures included, would be
    // replaced.
    const SETTEXTEX how{ST_SELECTION, CP_UTF16};
    for (const char16_t* line : {u" first\n", u" second\n"}) {
        CImageDataObject::InsertBitmap(ole, bitmap);
        SendMessageW(rich, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&how), reinterpret_cast<LPARAM>(line));
    }
    ole->Release();
    WCHAR text[64] = {};
    GetWindowTextW(rich, text, 64);
    // Each picture reads back as the object replacement character U+FFFC, and each line feed sent
    // comes back as a carriage return.
    EXPECT_EQ(std::u16string(text), u"\uFFFC first\r\uFFFC second\r");

    Platform::Picture picture;
    ASSERT_TRUE(Platform::CaptureWindow(rich, &picture));
    const Platform::Picture expected = PixelsOf(bitmap);
    TEXTMETRICW metrics{};
    HDC dc = GetDC(rich);
    // The second line's pixels are looked for one text height down, so the metrics must be those
    // of the font the control draws with.
    SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    GetTextMetricsW(dc, &metrics);
    ReleaseDC(rich, dc);
    // Each line starts with the picture, one pixel in from the edge.
    for (int line = 0; line < 2; ++line) {
        SCOPED_TRACE(line);
        for (int y = 0; y < 3; ++y) {
            // The index is row times 200 plus column. With a text height of 13, the pixel at x 3,
            // y 2 of the second line is (13 + 2) * 200 + 4 = 3004. The mask leaves out the top
            // byte, which carries no colour.
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(picture.pixels[size_t(line * metrics.tmHeight + y) * 200 + size_t(1 + x)] & 0xFFFFFF,
                          expected.pixels[size_t(y) * 4 + size_t(x)] & 0xFFFFFF);
        }
    }
    DestroyWindow(rich);
    EXPECT_EQ(GetObjectType(bitmap), DWORD(OBJ_BITMAP));
    DeleteObject(bitmap);
}

}  // namespace

// A line that fits beside the object character's glyph no longer fits beside a wider picture.
TEST(ImageDataObject, APictureTakesItsOwnWidthInTheLinesWrapping) {
    const char16_t* words = u" a line that just fits";
    HDC screen = GetDC(nullptr);
    HGDIOBJ old = SelectObject(screen, GetStockObject(DEFAULT_GUI_FONT));
    SIZE text{};
    SIZE glyph{};
    GetTextExtentPoint32W(screen, words, int(std::char_traits<char16_t>::length(words)), &text);
    GetTextExtentPoint32W(screen, u"\uFFFC", 1, &glyph);
    SelectObject(screen, old);
    ReleaseDC(nullptr, screen);
    // Room for the glyph and 4 pixels more. With a text of 100 and a glyph of 8 the slack is 12
    // and the window 114 wide: glyph and words need 108 and fit, while the picture of 32 and the
    // words need 132 and do not.
    const int slack = glyph.cx + 4;
    HWND rich = CreateWindowExW(0, u"RichEdit20W", u"", WS_POPUP | ES_MULTILINE | ES_READONLY, 0, 0,
                                2 + text.cx + slack, 60, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(rich, nullptr);
    IRichEditOle* ole = nullptr;
    ASSERT_EQ(SendMessageW(rich, EM_GETOLEINTERFACE, 0, reinterpret_cast<LPARAM>(&ole)), TRUE);
    HDC dc = GetDC(nullptr);
    HBITMAP wide = CreateCompatibleBitmap(dc, slack + 20, 8);
    ReleaseDC(nullptr, dc);
    CImageDataObject::InsertBitmap(ole, wide);
    const SETTEXTEX how{ST_SELECTION, CP_UTF16};
    SendMessageW(rich, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&how), reinterpret_cast<LPARAM>(words));
    ole->Release();
    // A control that measured the glyph instead of the picture would keep everything on one line
    // and answer 1.
    EXPECT_EQ(SendMessageW(rich, EM_GETLINECOUNT, 0, 0), 2);
    DestroyWindow(rich);
    DeleteObject(wide);
}
