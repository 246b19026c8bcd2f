#pragma once
// Small GDI scenes held against wine's: each scene draws into a 32-bit DIB section of its own
// and may note facts; its pixels are written as rows of letters with a palette (letters in the
// order colours first appear), so a scene that differs shows where at a glance. A sheet of
// scenes is one reference file of wine's (tests/data/Platform/Win32Gdi/<file>), written anew
// under wine when HX_WRITE_SCENE is set. Builds for the stand-in and for wine.
#include "Platform/Gdi/Win32/Canvas.h"
#include "wine/Win32Check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace SceneSheet {

struct Scene {
    const char* name;
    int width;
    int height;
    // Draws on the canvas (cleared to the scene background) and may add lines of facts.
    void (*draw)(Canvas& canvas, std::string* facts);
};

const uint32_t kBackground = 0x00C8D2DCu;

inline void Fill(HDC dc, int l, int t, int r, int b, COLORREF colour) {
    HBRUSH brush = CreateSolidBrush(colour);
    RECT rect{l, t, r, b};
    FillRect(dc, &rect, brush);
    DeleteObject(brush);
}

// The picture as text: "palette a=00c8d2dc b=..." and one row of letters per pixel row.
inline std::string Picture(const Canvas& canvas) {
    static const char kSymbols[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!$%&*+-/:;<>?@^_~()[]{}|";
    std::map<uint32_t, char> symbols;
    std::string palette = "palette";
    std::string rows;
    for (int y = 0; y < canvas.height; ++y) {
        for (int x = 0; x < canvas.width; ++x) {
            const uint32_t pixel = canvas.bits[y * canvas.width + x];
            auto found = symbols.find(pixel);
            if (found == symbols.end()) {
                const size_t index = symbols.size();
                const char symbol = index < sizeof kSymbols - 1 ? kSymbols[index] : '#';
                found = symbols.emplace(pixel, symbol).first;
                char entry[16];
                std::snprintf(entry, sizeof entry, " %c=%08x", symbol, unsigned(pixel));
                palette += entry;
            }
            rows += found->second;
        }
        rows += '\n';
    }
    return palette + "\n" + rows;
}

inline std::string Draw(const Scene& scene) {
    Canvas canvas(scene.width, scene.height);
    for (int i = 0; i < scene.width * scene.height; ++i)
        canvas.bits[i] = kBackground;
    std::string facts;
    scene.draw(canvas, &facts);
    return facts + Picture(canvas);
}

inline std::string DataPath(const std::string& name) {
    const char* data = std::getenv("HX_TEST_DATA");
    std::string path = std::string(data ? data : "tests/data") + "/Platform/Win32Gdi/" + name;
#ifdef _WIN32
    if (!path.empty() && path[0] == '/')
        path = "Z:" + path;  // wine's drive of the Unix root
#endif
    return path;
}

// A reference file's whole text.
inline bool ReadText(const std::string& path, std::string* text) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    text->clear();
    for (int c; (c = std::fgetc(file)) != EOF;)
        *text += char(c);
    std::fclose(file);
    return true;
}

inline bool WriteText(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

// The reference's scenes by name: blocks that start with "== <name>".
inline bool ReadSheet(const std::string& path, std::map<std::string, std::string>* scenes) {
    std::string text;
    if (!ReadText(path, &text))
        return false;
    size_t at = 0;
    while ((at = text.find("== ", at)) != std::string::npos) {
        const size_t end = text.find('\n', at);
        const size_t next = text.find("\n== ", end);
        const std::string name = text.substr(at + 3, end - at - 3);
        (*scenes)[name] = text.substr(end + 1, next == std::string::npos ? std::string::npos : next + 1 - end - 1);
        at = next == std::string::npos ? text.size() : next + 1;
    }
    return true;
}

// Draws every scene and holds it against wine's, or, under HX_WRITE_SCENE, writes wine's.
inline void CheckSheet(const char* file, const std::vector<Scene>& scenes) {
    const std::string path = DataPath(file);
    if (std::getenv("HX_WRITE_SCENE")) {
        std::string sheet;
        for (const Scene& scene : scenes)
            sheet += std::string("== ") + scene.name + "\n" + Draw(scene);
        WIN32_REQUIRE(WriteText(path, sheet));
        return;
    }
    std::map<std::string, std::string> reference;
    WIN32_REQUIRE(ReadSheet(path, &reference));
    for (const Scene& scene : scenes) {
        const std::string drawn = std::string("== ") + scene.name + "\n" + Draw(scene);
        const auto found = reference.find(scene.name);
        const std::string wine =
            std::string("== ") + scene.name + "\n" + (found == reference.end() ? "<missing>\n" : found->second);
        WIN32_CHECK_EQ(drawn, wine);
    }
}

}  // namespace SceneSheet
