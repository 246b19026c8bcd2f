// Lays out and draws arbitrary bytes as a web page in the browser's engine. The first byte picks
// the viewport's width; the page's one style sheet ("s.css") and its images ("i.bmp", "i.jpg",
// "i.png") are the same bytes, so the style and picture readers see them too.
#include <cstdint>
#include <string>

#include "FuzzInput.h"
#include "Platform/Browser/BrowserPage.h"

namespace {

std::string g_bytes;

bool Fetch(const std::string& url, std::string* body) {
    for (const char* name : {"s.css", "i.bmp", "i.jpg", "i.png"}) {
        if (url == std::string("/page/") + name) {
            *body = g_bytes;
            return true;
        }
    }
    return false;
}

}  // namespace

// fontconfig keeps its configuration and caches for the process, as the tests' suppressions say.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Pages are small; long inputs only make each run slow.
    if (size > 64 * 1024)
        return 0;
    Fuzz::Input input(data, size);
    const int width = 40 + input.Byte() * 4;
    const std::vector<uint8_t> rest = input.Rest();
    g_bytes.assign(rest.begin(), rest.end());
    auto page = Platform::BrowserPage::FromHtml(g_bytes, "/page/index.html", &Fetch);
    const int height = page->Layout(width, 300);
    if (height < 0)
        __builtin_trap();
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP target = CreateCompatibleBitmap(dc, width, 300);
    HGDIOBJ old = SelectObject(dc, target);
    page->Draw(dc, input.Byte(), RECT{0, 0, width, 300});
    SelectObject(dc, old);
    DeleteObject(target);
    DeleteDC(dc);
    return 0;
}
