/*
 * Turns a skin file's name and language into a bitmap, either uncached through LoadSkinBitmap or
 * through CSkinResMng, which counts uses. Both try the key "language/name", then the same for the
 * fall-back language, then the bare name, and read the shared SkinArchive under each until one
 * answers. The raw data goes back to the archive in DecodeSkinFile, or in HasContent when it is
 * empty. The manager indexes its records twice, by path for lookups and by handle for releases,
 * and the two maps must stay in step.
 */
#include "Shared/SkinHandling/SkinBitmaps.h"

#include <cstdio>
#include <cstring>

#include "Shared/SkinHandling/SkinArchive.h"
#include "Shared/SkinHandling/SkinOlePicture.h"
#include "Shared/SkinHandling/SkinPng.h"
#include "System/Debug/Debug.h"
#include "System/String/String.h"

namespace {

constexpr uint32_t kDefaultLocale = 0x656E5553;  // enUS
constexpr size_t kKeyCapacity = 260;

struct Fallback {
    uint32_t asked;
    uint32_t next;
};
// Only one step is followed: enGB leads to enUS, and a miss there goes on to the bare name.
// Languages without an entry, enUS among them, skip this step.
const Fallback kFallbacks[] = {
    {0x656E434E, 0x7A68434E},  // enCN -> zhCN
    {0x656E4742, 0x656E5553},  // enGB -> enUS
    {0x656E5347, 0x656E5553},  // enSG -> enUS
    {0x656E5457, 0x7A685457},  // enTW -> zhTW
};

void PrintFault(const char* text) {
    Debug::Print("Skin: ");
    Debug::Print(text);
    Debug::Print("\n");
}

SkinFaultReporter g_reporter = PrintFault;
CSkinResMng* g_manager = nullptr;

std::string LocaleKey(uint32_t locale, const char* name) {
    char key[kKeyCapacity];
    std::snprintf(key, sizeof(key), "%s/%s", LocaleCodeToText(locale), name);
    return key;
}

std::string BareKey(const char* name) {
    char key[kKeyCapacity];
    std::snprintf(key, sizeof(key), "%s", name);
    return key;
}

bool ReadSkinFile(const std::string& path, void** data, uint64_t* size) {
    *data = nullptr;
    *size = 0;
    return SkinArchive::Instance()->ReadFile(path.c_str(), data, size);
}

// PNG by the name's extension, anything else through OLE; the data goes back to the archive.
HBITMAP DecodeSkinFile(const char* name, void* data, uint64_t size, bool dib, bool* alpha = nullptr) {
    HBITMAP bitmap = nullptr;
    if (size <= UINT32_MAX)
        bitmap = IsPngFileName(name) ? LoadPngFromBuffer(data, uint32_t(size), alpha)
                                     : LoadOlePicture(data, uint32_t(size), dib);
    SkinArchive::FreeFileData(data);
    return bitmap;
}

bool HasContent(void* data, uint64_t size) {
    if (data && size > 0)
        return true;
    // When the result is false the data has already been released, so the caller must not free it
    // again.
    if (data)
        SkinArchive::FreeFileData(data);
    ReportSkinFault("false");
    return false;
}

}  // namespace

// Reads four characters without checking, so the text must have that many; SetLocale pads its text
// and LoadSkinBitmapByLocaleText tests the length first.
uint32_t LocaleTextToCode(const char* text) {
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i)
        code = (code << 8) | uint8_t(text[i]);
    return code;
}

const char* LocaleCodeToText(uint32_t code) {
    static char text[5];
    for (int i = 0; i < 4; ++i)
        text[i] = char(code >> (24 - 8 * i));
    text[4] = 0;
    return text;
}

uint32_t LocaleFallback(uint32_t code) {
    for (const Fallback& entry : kFallbacks)
        if (entry.asked == code)
            return entry.next;
    return 0;
}

bool IsPngFileName(const char* name) {
    if (!name)
        return false;
    // Only dots behind the last separator count: "skin.png/logo" has the base "logo" and no
    // extension, so it is not a PNG.
    const char* base = name;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    const char* dot = std::strrchr(base, '.');
    return dot && String::EqualsNoCaseN(dot + 1, "png", 3);
}

SkinFaultReporter SetSkinFaultReporter(SkinFaultReporter reporter) {
    SkinFaultReporter previous = g_reporter;
    g_reporter = reporter ? reporter : PrintFault;
    return previous;
}

void ReportSkinFault(const char* text) {
    g_reporter(text);
}

bool FindSkinFileData(const char* name, uint32_t locale, SkinFileData* found) {
    if (!name || !found)
        return false;
    const uint32_t asked = locale ? locale : kDefaultLocale;
    const uint32_t fallback = LocaleFallback(asked);
    const struct {
        uint32_t locale;
        std::string path;
    } keys[] = {{asked, LocaleKey(asked, name)},
                {fallback, fallback ? LocaleKey(fallback, name) : std::string()},
                {0, BareKey(name)}};
    // An empty path marks a language without a fall-back and is skipped. For "a.png" under enGB
    // the order is "enGB/a.png", "enUS/a.png", "a.png". A file that reads as empty still ends the
    // search, and LoadSkinBitmap then returns null.
    for (const auto& key : keys) {
        if (key.path.empty() || !ReadSkinFile(key.path, &found->data, &found->size))
            continue;
        found->locale = key.locale;
        found->path = key.path;
        return true;
    }
    return false;
}

HBITMAP LoadSkinBitmap(const char* name, uint32_t locale, bool dib) {
    SkinFileData file;
    if (!FindSkinFileData(name, locale, &file) || !HasContent(file.data, file.size))
        return nullptr;
    return DecodeSkinFile(name, file.data, file.size, dib);
}

HBITMAP LoadSkinBitmapByLocaleText(const char* name, const char* localeText, bool dib) {
    if (!localeText || std::strlen(localeText) != 4)
        return nullptr;
    return LoadSkinBitmap(name, LocaleTextToCode(localeText), dib);
}

CSkinResMng::~CSkinResMng() {
    Clear();
}

bool CSkinResMng::SetLocale(const char* text) {
    if (!text || !*text)
        return false;
    // Shorter texts are filled up with zeros: "de" gives 0x64650000, which LocaleCodeToText turns
    // back into "de".
    char letters[4] = {};
    for (size_t i = 0; i < sizeof(letters) && text[i]; ++i)
        letters[i] = text[i];
    m_locale = LocaleTextToCode(letters);
    return true;
}

HBITMAP CSkinResMng::FromCache(const std::string& path, bool* alpha) {
    if (!m_caching)
        return nullptr;
    auto found = m_byPath.find(path);
    if (found == m_byPath.end())
        return nullptr;
    // A hit counts as one more use and needs its own ReleaseBitmap.
    ++found->second->useCount;
    *alpha = found->second->alpha;
    return found->second->bitmap;
}

// A cached record shadows the archive for its own key only: each key is looked up in the cache
// just before the archive is read under it.
HBITMAP CSkinResMng::GetBitmap(const char* name, uint32_t locale, bool dib, bool* alpha) {
    bool ignored = false;
    if (!alpha)
        alpha = &ignored;
    *alpha = false;
    if (!name)
        return nullptr;
    uint32_t used = locale ? locale : (m_locale ? m_locale : kDefaultLocale);
    std::string path = LocaleKey(used, name);
    void* data = nullptr;
    uint64_t size = 0;
    if (HBITMAP cached = FromCache(path, alpha))
        return cached;
    bool read = ReadSkinFile(path, &data, &size);
    if (!read && LocaleFallback(used)) {
        used = LocaleFallback(used);
        path = LocaleKey(used, name);
        if (HBITMAP cached = FromCache(path, alpha))
            return cached;
        read = ReadSkinFile(path, &data, &size);
    }
    // A read that succeeds but yields no data also goes on to the bare name.
    if (!read || !data) {
        used = 0;
        path = BareKey(name);
        if (HBITMAP cached = FromCache(path, alpha))
            return cached;
        if (!ReadSkinFile(path, &data, &size))
            return nullptr;
    }
    return Decode(name, path, used, dib, data, size, alpha);
}

HBITMAP CSkinResMng::Decode(const char* name, const std::string& path, uint32_t locale, bool dib, void* data,
                            uint64_t size, bool* alpha) {
    if (!HasContent(data, size))
        return nullptr;
    HBITMAP bitmap = DecodeSkinFile(name, data, size, dib, alpha);
    // Without caching no record is made, so ReleaseBitmap later finds the handle unknown and
    // deletes it.
    if (!bitmap || !m_caching)
        return bitmap;
    auto* record = new SkinCacheRecord{name, path, locale, bitmap, 1, dib, *alpha};
    const bool entered = m_byPath.emplace(path, record).second;
    // Both maps hold the record or neither does: when the handle map refuses it, the path entry
    // just made is withdrawn before the record is deleted, so no dangling pointer stays behind.
    if (!entered || !m_byBitmap.emplace(bitmap, record).second) {
        ReportSkinFault("bret");
        if (entered)
            m_byPath.erase(path);
        delete record;
    }
    return bitmap;
}

int CSkinResMng::ReleaseBitmap(HBITMAP bitmap) {
    if (Unreference(bitmap))
        DeleteObject(bitmap);
    return 1;
}

bool CSkinResMng::Unreference(HBITMAP bitmap) {
    auto found = m_byBitmap.find(bitmap);
    if (found == m_byBitmap.end())
        return true;
    SkinCacheRecord* record = found->second;
    if (!record) {
        ReportSkinFault("FALSE");
        return true;
    }
    if (record->useCount > 0)
        --record->useCount;
    // With retention off, two GetBitmap calls give a count of 2; the first release leaves 1 and
    // returns false, the second reaches 0, drops the record and returns true. With retention on,
    // the record stays at 0 and a later cache hit raises it to 1 without decoding again.
    if (m_retention || record->useCount > 0)
        return false;
    // The key is read from the record itself, so the record has to be deleted last.
    m_byPath.erase(record->path);
    m_byBitmap.erase(found);
    delete record;
    return true;
}

void CSkinResMng::Clear() {
    // Use counts are ignored here: handles that callers still hold become invalid.
    for (auto& [bitmap, record] : m_byBitmap) {
        DeleteObject(bitmap);
        delete record;
    }
    m_byBitmap.clear();
    m_byPath.clear();
}

const SkinCacheRecord* CSkinResMng::FindRecord(HBITMAP bitmap) const {
    auto found = m_byBitmap.find(bitmap);
    return found == m_byBitmap.end() ? nullptr : found->second;
}

void SetSkinBitmapManager(CSkinResMng* manager) {
    // Only the pointer is stored; the manager is neither copied nor deleted here.
    g_manager = manager;
}

CSkinResMng* GetSkinBitmapManager() {
    return g_manager;
}
