// The browser's pages off-screen: where references lead, what a page that cannot be fetched
// shows, and a scrolled page drawing the same pixels further up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "Platform/Browser/BrowserPage.h"
#include "Platform/Picture/Picture.h"

namespace {

// Without the variable the path is relative, so the tests then have to run from the folder that
// contains tests/data.
std::string NotesFolder() {
    const char* data = std::getenv("HX_TEST_DATA");
    return std::string(data ? data : "tests/data") + "/Installer/notes";
}

// The query is cut off before opening, so "Notes.html?enUS" reads Notes.html. Without a '?' find
// gives npos and substr keeps the whole address. On failure the body is left as it was.
bool ReadFile(const std::string& address, std::string* body) {
    std::ifstream in(address.substr(0, address.find('?')), std::ios::binary);
    if (!in)
        return false;
    body->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

Platform::Picture Draw(Platform::BrowserPage& page, int width, int height, int scroll) {
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP target = CreateCompatibleBitmap(dc, width, height);
    HGDIOBJ old = SelectObject(dc, target);
    page.Draw(dc, scroll, RECT{0, 0, width, height});
    // The bitmap is taken out of the device context before it is captured, since GDI does not
    // promise its bits while it is selected. It can be deleted only after the capture, which
    // copies the pixels into the picture.
    SelectObject(dc, old);
    DeleteDC(dc);
    Platform::Picture picture;
    EXPECT_TRUE(Platform::CaptureBitmap(target, &picture));
    DeleteObject(target);
    return picture;
}

TEST(BrowserPage, ReferencesResolveAgainstTheirPage) {
    struct Row {
        const char* base;
        const char* reference;
        const char* expected;
    };
    // In the row with port 8080, "?l=enUS#top" is dropped, index.html gives way to a.css, and host
    // and port stay. A leading slash goes back to the host's root, and a double slash keeps only
    // the scheme. An empty result marks references that lead to nothing the page could fetch:
    // data, javascript and empty ones.
    const Row rows[] = {
        {"/data/notes/Notes.html?enUS", "banner.jpg", "/data/notes/banner.jpg"},
        {"C:\\Game\\Notes\\Notes.html", "img/a.png", "C:\\Game\\Notes\\img/a.png"},
        {"/data/notes/Notes.html", "/other/a.css", "/other/a.css"},
        {"/data/notes/Notes.html", "file:///x/y.png", "file:///x/y.png"},
        {"http://host:8080/notes/index.html?l=enUS#top", "a.css", "http://host:8080/notes/a.css"},
        {"http://host/notes/", "img/b.jpg", "http://host/notes/img/b.jpg"},
        {"http://host", "b.jpg", "http://host/b.jpg"},
        {"https://host/notes/x.html", "/root.css", "https://host/root.css"},
        {"https://host/notes/x.html", "//cdn.example/c.css", "https://cdn.example/c.css"},
        {"http://host/x.html", "https://other/y.png", "https://other/y.png"},
        {"http://host/x.html", "data:image/png;base64,AAAA", ""},
        {"/data/x.html", "javascript:go()", ""},
        {"/data/x.html", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.base) + " + " + row.reference);
        EXPECT_EQ(Platform::ResolveAddress(row.base, row.reference), row.expected);
    }
}

TEST(BrowserPage, APageThatCannotBeFetchedIsBlank) {
    auto page = Platform::BrowserPage::Load(NotesFolder() + "/Missing.html", &ReadFile);
    EXPECT_FALSE(page->Loaded());
    EXPECT_EQ(page->Layout(100, 50), 0);
    const Platform::Picture picture = Draw(*page, 100, 50, 0);
    // The mask drops the top byte, so only the colour has to be white.
    for (uint32_t pixel : picture.pixels)
        ASSERT_EQ(pixel & 0xFFFFFF, 0xFFFFFFu);
}

TEST(BrowserPage, AScrolledPageShowsItsLowerPart) {
    auto page = Platform::BrowserPage::Load(NotesFolder() + "/Notes.html?enUS", &ReadFile);
    ASSERT_TRUE(page->Loaded());
    EXPECT_EQ(page->Title(), "Kelmspire II patch notes");
    const int height = page->Layout(490, 120);
    // Scrolling by 60 in a viewport of 120 needs at least 180 rows of page. A height above 250
    // leaves room to spare, so the scroll cannot run past the end.
    EXPECT_GT(height, 250);  // longer than the viewport
    const Platform::Picture top = Draw(*page, 490, 120, 0);
    const Platform::Picture scrolled = Draw(*page, 490, 120, 60);
    // Rows 60.. of the page are rows 0.. of the scrolled picture.
    int64_t differing = 0;
    // Only 60 rows can be compared: row 0 of the scrolled picture matches row 60 of the top one,
    // and row 59 matches row 119, its last.
    for (int y = 0; y < 60; ++y) {
        for (int x = 0; x < 490; ++x)
            differing +=
                ((top.pixels[size_t(y + 60) * 490 + size_t(x)] ^ scrolled.pixels[size_t(y) * 490 + size_t(x)]) &
                 0xFFFFFF) != 0;
    }
    EXPECT_EQ(differing, 0);
    // Guards against a false pass: a blank page would also give no differing pixels above.
    EXPECT_NE(top.pixels, scrolled.pixels);
}

}  // namespace
