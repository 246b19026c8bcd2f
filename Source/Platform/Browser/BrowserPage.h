#pragma once
// One web page of the browser: its document, laid out by litehtml, and what it fetched (style
// sheets, images). A page is loaded on any thread and then used on one thread at a time.
#include <cstdint>
#include <memory>
#include <string>

#include "Platform/Gdi/Gdi.h"

namespace Platform {

class BrowserPage {
public:
    // Fetches the address and what the document refers to; a page that cannot be fetched is a
    // page with an empty document. Every fetch goes through fetch(url, body).
    using Fetch = bool (*)(const std::string& url, std::string* body);
    static std::unique_ptr<BrowserPage> Load(const std::string& address, Fetch fetch);
    // A page of the given HTML, its relative addresses taken from base.
    static std::unique_ptr<BrowserPage> FromHtml(const std::string& html, const std::string& base, Fetch fetch);
    ~BrowserPage();
    BrowserPage(const BrowserPage&) = delete;
    BrowserPage& operator=(const BrowserPage&) = delete;

    bool Loaded() const;  // the address gave a document
    const std::string& Title() const;

    // Lays the page out for a viewport; gives the document's height.
    int Layout(int width, int height);
    int Height() const;
    // Draws the part of the page at scrollY into the DC's area (0, 0, width, height).
    void Draw(HDC dc, int scrollY, const RECT& area);

private:
    BrowserPage();
    struct State;
    std::unique_ptr<State> m_state;
};

// The address a reference in a page stands for: absolute http(s) and file addresses as they are,
// others relative to base (a path's folder or a URL's path).
std::string ResolveAddress(const std::string& base, const std::string& reference);

}  // namespace Platform
