#pragma once
// Skin files as bitmaps: the file for the display language (with a fixed fall-back language, then
// the bare name) is read from the skin archive and decoded, PNG here and the rest through OLE. The
// manager keeps what it decoded with use counts; LoadSkinBitmap hands the caller its own bitmap.
#include <cstdint>
#include <map>
#include <string>

#include "Platform/Gdi/Gdi.h"

// A display language as four letters, the first in the most significant byte ("enUS" is
// 0x656E5553); 0 is none.
uint32_t LocaleTextToCode(const char* text);
// The four letters of the code in a static buffer that the next call overwrites.
const char* LocaleCodeToText(uint32_t code);
// The language tried when a file is missing under the asked one; 0 when there is none.
uint32_t LocaleFallback(uint32_t code);

// The extension (after the last '.' behind the last '/' or '\') begins with "png", any case.
bool IsPngFileName(const char* name);

// Receives the reports of things that should not happen (an empty skin file, a PNG that failed to
// decode, a cache out of step); the default writes them to the error stream.
using SkinFaultReporter = void (*)(const char* text);
SkinFaultReporter SetSkinFaultReporter(SkinFaultReporter reporter);
void ReportSkinFault(const char* text);

// The file as the uncached search finds it: data owned by the skin archive (give it back with
// SkinArchive::FreeFileData), the language it was found under (0: the bare name) and the path.
struct SkinFileData {
    void* data = nullptr;
    uint64_t size = 0;
    uint32_t locale = 0;
    std::string path;
};
bool FindSkinFileData(const char* name, uint32_t locale, SkinFileData* found);

// A bitmap that the caller owns, or null; locale 0 is "enUS". dib asks OLE for a DIB section.
HBITMAP LoadSkinBitmap(const char* name, uint32_t locale, bool dib);
// Null unless the text has exactly four characters.
HBITMAP LoadSkinBitmapByLocaleText(const char* name, const char* localeText, bool dib);

struct SkinCacheRecord {
    std::string name;
    std::string path;
    uint32_t locale = 0;
    HBITMAP bitmap = nullptr;
    uint32_t useCount = 1;
    bool dib = false;
    bool alpha = false;  // a PNG with alpha or a transparent colour
};

class CSkinResMng {
public:
    CSkinResMng() = default;
    virtual ~CSkinResMng();
    CSkinResMng(const CSkinResMng&) = delete;
    CSkinResMng& operator=(const CSkinResMng&) = delete;

    // False for a null or empty text; else the code of its first four characters.
    bool SetLocale(const char* text);
    uint32_t GetLocale() const { return m_locale; }
    // The bitmap stays the manager's; give it back with ReleaseBitmap. Locale 0: the current one.
    // alpha (when given): the file is a PNG with alpha or a transparent colour.
    HBITMAP GetBitmap(const char* name, uint32_t locale, bool dib, bool* alpha = nullptr);
    // Deletes the handle when Unreference says so; always 1.
    int ReleaseBitmap(HBITMAP bitmap);
    // True when the caller has to delete the handle (one the cache does not hold, or whose last
    // use ended with retention off).
    bool Unreference(HBITMAP bitmap);
    void Clear();

    void SetCaching(bool on) { m_caching = on; }
    void SetRetention(bool on) { m_retention = on; }
    const SkinCacheRecord* FindRecord(HBITMAP bitmap) const;

private:
    HBITMAP FromCache(const std::string& path, bool* alpha);
    HBITMAP Decode(const char* name, const std::string& path, uint32_t locale, bool dib, void* data, uint64_t size,
                   bool* alpha);

    std::map<std::string, SkinCacheRecord*> m_byPath;
    std::map<HBITMAP, SkinCacheRecord*> m_byBitmap;
    bool m_caching = true;
    bool m_retention = true;
    uint32_t m_locale = 0;
};

// The process's manager, published by the application at start-up (null before and after).
void SetSkinBitmapManager(CSkinResMng* manager);
CSkinResMng* GetSkinBitmapManager();
