// The registry as programs see it: one scripted sequence of creating, setting, querying and
// deleting keys and values with the results and error codes Windows gives. Builds for the
// stand-in and for wine.
#include <cstring>

#include "wine/Win32Check.h"
#ifndef _WIN32
#include "Platform/Registry/Registry.h"
#endif

using namespace Win32Check;

namespace {

// A key of its own below HKEY_CURRENT_USER\Software for each run.
WString TestKey() {
    // GetTickCount's digits come out lowest first, so each goes in at the front: 120 grows as "0",
    // "20", "120". A count of zero adds no digits at all.
    WString number;
    for (DWORD value = GetTickCount(); value; value /= 10)
        number.insert(number.begin(), static_cast<WCHAR>(WIDE('0') + value % 10));
    return WIDE("Software\\HxRegistryCheck-") + number;
}

// The size is in bytes and includes the terminating null. "C:\Games" has 8 characters, so (8 + 1)
// * 2 = 18 bytes are stored, the figure the size queries below expect.
LONG SetText(HKEY key, const WCHAR* name, const WString& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

LONG SetNumber(HKEY key, const WCHAR* name, DWORD number) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));
}

// Both counts start at 99, so an output the call left untouched cannot pass for a real count. A
// failure comes back as 1000 plus the error code, for example 1005 for ERROR_ACCESS_DENIED, so a
// comparison with 0 fails and shows the reason.
DWORD SubKeyCount(HKEY key, DWORD* values) {
    DWORD subKeys = 99;
    *values = 99;
    const LONG result = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, values, nullptr,
                                         nullptr, nullptr, nullptr);
    return result == ERROR_SUCCESS ? subKeys : 1000 + static_cast<DWORD>(result);
}

}  // namespace

WIN32_TEST(Win32Registry, ScriptedSequenceGivesWindowsResults) {
    // One create call on inner makes three keys: base, Outer and Inner. The deletion loop further
    // down has to undo exactly these three levels.
    const WString base = TestKey();
    const WString inner = base + WIDE("\\Outer\\Inner");
    HKEY key = nullptr;
    DWORD disposition = 0;
    WIN32_REQUIRE(RegCreateKeyExW(HKEY_CURRENT_USER, inner.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &key, &disposition) == ERROR_SUCCESS);
    WIN32_CHECK_EQ(disposition, REG_CREATED_NEW_KEY);
    HKEY again = nullptr;
    // Creating a path that exists opens it instead. This gives a second, read-only handle to the
    // same key, and disposition must change from the value the first call left in it.
    WIN32_CHECK_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, inner.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ,
                                   nullptr, &again, &disposition),
                   ERROR_SUCCESS);
    WIN32_CHECK_EQ(disposition, REG_OPENED_EXISTING_KEY);

    WIN32_CHECK_EQ(SetText(key, WIDE("Path"), WIDE("C:\\Games")), ERROR_SUCCESS);
    WIN32_CHECK_EQ(SetNumber(key, WIDE("Count"), 7), ERROR_SUCCESS);

    // Asking for the size, a buffer too small, then the whole text.
    DWORD type = 0, size = 0;
    // With a null data pointer the call reports only the type and the size needed.
    WIN32_CHECK_EQ(RegQueryValueExW(key, WIDE("Path"), nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    WIN32_CHECK_EQ(type, REG_SZ);
    WIN32_CHECK_EQ(size, 18u);
    BYTE data[64];
    // The size goes in as the room offered and comes out as the room needed: 4 bytes in, 18 out.
    size = 4;
    WIN32_CHECK_EQ(RegQueryValueExW(key, WIDE("Path"), nullptr, &type, data, &size), ERROR_MORE_DATA);
    WIN32_CHECK_EQ(size, 18u);
    // The last call overwrote size, so it is set again before each query that passes a buffer.
    // This query also goes through the other handle and an upper-case name, so a value must be
    // shared between handles and found whatever its case.
    size = sizeof(data);
    WIN32_CHECK_EQ(RegQueryValueExW(again, WIDE("PATH"), nullptr, &type, data, &size), ERROR_SUCCESS);
    // Comparing 18 bytes covers the terminating null as well as the 8 characters.
    WIN32_CHECK(std::memcmp(data, WIDE("C:\\Games"), 18) == 0);

    // A number read where a text is expected: the call succeeds and names the real type.
    size = sizeof(data);
    WIN32_CHECK_EQ(RegQueryValueExW(key, WIDE("Count"), nullptr, &type, data, &size), ERROR_SUCCESS);
    WIN32_CHECK_EQ(type, REG_DWORD);
    WIN32_CHECK_EQ(size, 4u);
    size = sizeof(data);
    WIN32_CHECK_EQ(RegQueryValueExW(key, WIDE("Missing"), nullptr, &type, data, &size), ERROR_FILE_NOT_FOUND);

    // Keys are found whatever their case; a missing key is not.
    HKEY folded = nullptr;
    WIN32_CHECK_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (base + WIDE("\\outer\\INNER")).c_str(), 0, KEY_READ, &folded),
                   ERROR_SUCCESS);
    HKEY missing = nullptr;
    WIN32_CHECK_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (base + WIDE("\\Nowhere")).c_str(), 0, KEY_READ, &missing),
                   ERROR_FILE_NOT_FOUND);
    // A handle opened for reading cannot write.
    WIN32_CHECK_EQ(SetNumber(folded, WIDE("Count"), 8), ERROR_ACCESS_DENIED);
    WIN32_CHECK_EQ(RegCloseKey(folded), ERROR_SUCCESS);

    // A key with subkeys is not deleted.
    WIN32_CHECK_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, (base + WIDE("\\Outer")).c_str()), ERROR_ACCESS_DENIED);

    // Deleting the values, then walking up and deleting each key left empty.
    DWORD values = 0;
    WIN32_CHECK_EQ(SubKeyCount(key, &values), 0u);
    WIN32_CHECK_EQ(values, 2u);
    // The lower-case name must remove "Path" itself, which the failing second delete then
    // confirms.
    WIN32_CHECK_EQ(RegDeleteValueW(key, WIDE("path")), ERROR_SUCCESS);
    WIN32_CHECK_EQ(RegDeleteValueW(key, WIDE("Path")), ERROR_FILE_NOT_FOUND);
    WIN32_CHECK_EQ(RegDeleteValueW(key, WIDE("Count")), ERROR_SUCCESS);
    WIN32_CHECK_EQ(SubKeyCount(key, &values), 0u);
    WIN32_CHECK_EQ(values, 0u);
    // Only this handle is closed before the keys go. The one in key stays open on purpose, for the
    // checks on a deleted key at the end.
    WIN32_CHECK_EQ(RegCloseKey(again), ERROR_SUCCESS);
    WString path = inner;
    // Level 0 deletes Inner, level 1 Outer and level 2 the base key. The order matters, since a
    // key that still has subkeys is refused.
    for (int level = 0; level < 3; ++level) {
        WIN32_CHECK_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str()), ERROR_SUCCESS);
        // Cutting at the last backslash turns the path into that of the parent, ready for the next
        // round.
        path = path.substr(0, path.rfind(WIDE('\\')));
        HKEY parent = nullptr;
        // After level 2 the path is just "Software", which other programs share, so nothing can be
        // said about its subkeys.
        if (level < 2) {
            WIN32_REQUIRE(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &parent) == ERROR_SUCCESS);
            WIN32_CHECK_EQ(SubKeyCount(parent, &values), 0u);
            WIN32_CHECK_EQ(RegCloseKey(parent), ERROR_SUCCESS);
        }
    }
    WIN32_CHECK_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, base.c_str(), 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
    WIN32_CHECK_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, base.c_str()), ERROR_FILE_NOT_FOUND);

    // The open handle outlives its key.
    size = sizeof(data);
    // The handle is still recognised, so the error names the deleted key and not a bad handle.
    // Closing it must still succeed.
    WIN32_CHECK_EQ(RegQueryValueExW(key, WIDE("Path"), nullptr, &type, data, &size), ERROR_KEY_DELETED);
    WIN32_CHECK_EQ(SetNumber(key, WIDE("Count"), 1), ERROR_KEY_DELETED);
    WIN32_CHECK_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

// The registry does not check data against its type: a REG_DWORD may hold 2 or 8 bytes and a
// REG_SZ an odd number. Each row is written, then read back with the same type, size and bytes.
WIN32_TEST(Win32Registry, DataIsStoredWithTheSizeGiven) {
    // The suffix keeps this key apart from the other test's, even if both see the same tick count.
    const WString base = TestKey() + WIDE("-sizes");
    HKEY key = nullptr;
    WIN32_REQUIRE(RegCreateKeyExW(HKEY_CURRENT_USER, base.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr) == ERROR_SUCCESS);
    const BYTE bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Row {
        const WCHAR* name;
        DWORD type;
        DWORD size;
    };
    const Row rows[] = {
        {WIDE("Short"), REG_DWORD, 2}, {WIDE("Long"), REG_DWORD, 8}, {WIDE("Empty"), REG_SZ, 0},
        {WIDE("Odd"), REG_SZ, 3},      {WIDE("Raw"), REG_BINARY, 5}, {WIDE(""), REG_SZ, 4},
    };
    for (const Row& row : rows) {
        WIN32_CHECK_EQ(RegSetValueExW(key, row.name, 0, row.type, bytes, row.size), ERROR_SUCCESS);
        // Declared inside the loop because the query overwrites size. The 16 bytes offered exceed
        // the longest row, which has 8.
        DWORD type = 0, size = sizeof(BYTE) * 16;
        BYTE back[16] = {};
        WIN32_CHECK_EQ(RegQueryValueExW(key, row.name, nullptr, &type, back, &size), ERROR_SUCCESS);
        WIN32_CHECK_EQ(type, row.type);
        WIN32_CHECK_EQ(size, row.size);
        // For a row of size 0 this compares nothing, so the type and size checks above carry that
        // case.
        WIN32_CHECK(std::memcmp(back, bytes, row.size) == 0);
    }
    WIN32_CHECK_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // The key still holds all its values here. Only subkeys stop a deletion.
    WIN32_CHECK_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, base.c_str()), ERROR_SUCCESS);
}
