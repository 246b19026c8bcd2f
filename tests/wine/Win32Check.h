#pragma once
// The harness of the Win32 behaviour tests. Their sources use the Win32 calls alone, so each
// builds twice: on Linux against the stand-in, where these macros are GoogleTest's, and with
// mingw-w64 as a Windows console program for wine, where they feed the small runner of
// tests/wine/Main.cpp (scripts/ci.d/wine.sh builds and runs every test folder that uses it).
//
//   WIN32_TEST(Suite, Name) { ... }         a test
//   WIN32_CHECK(condition)                  records a failure and goes on
//   WIN32_CHECK_EQ(actual, expected)
//   WIN32_REQUIRE(condition)                records a failure and ends the test
//   WIDE("text")                            a UTF-16 literal (LPCWSTR)
//   Win32Check::WindowsOrWine(a, b)         a on Windows and the stand-in, b under wine; each
//                                           use says in one line how wine differs
//   Win32Check::Scratch                     a fresh folder under C:\, made the current folder
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#define WIDE(text) L##text
#else
#include <gtest/gtest.h>

#include "Platform/File/File.h"
#include "Platform/File/FileSecurity.h"
#include "Platform/Core/Handle.h"
#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"
#include "Platform/System/Time.h"
#define WIDE(text) u##text
#endif

typedef std::basic_string<WCHAR> WString;

namespace Win32Check {

#ifdef _WIN32

inline bool UnderWine() {
    static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine;
}

struct Case {
    const char* suite;
    const char* name;
    void (*run)();
};

inline std::vector<Case>& Cases() {
    static std::vector<Case> cases;
    return cases;
}

struct Registration {
    Registration(const char* suite, const char* name, void (*run)()) { Cases().push_back({suite, name, run}); }
};

inline int& CurrentFailures() {
    static int failures = 0;
    return failures;
}

inline std::string Show(const WString& text) {
    std::string result = "L\"";
    for (WCHAR c : text)
        result += c < 128 ? static_cast<char>(c) : '?';
    return result + "\"";
}
inline std::string Show(const WCHAR* text) {
    return text ? Show(WString(text)) : "null";
}
inline std::string Show(const std::string& text) {
    return "\"" + text + "\"";
}
inline std::string Show(const char* text) {
    return text ? Show(std::string(text)) : "null";
}
inline std::string Show(bool value) {
    return value ? "true" : "false";
}
inline std::string Show(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof(text), "%p", pointer);
    return text;
}
template <class T>
std::string Show(const T& value) {
    return std::to_string(value);
}
template <class T>
std::string Show(const std::vector<T>& values) {
    std::string result = "{";
    for (const T& value : values)
        result += (result.size() > 1 ? ", " : "") + Show(value);
    return result + "}";
}

inline void Fail(const char* file, int line, const std::string& message) {
    ++CurrentFailures();
    std::printf("%s:%d: failure\n%s\n", file, line, message.c_str());
}

template <class A, class B>
bool Equal(const char* file, int line, const char* actualText, const char* expectedText, const A& actual,
           const B& expected) {
    bool same;
    if constexpr (std::is_arithmetic_v<A> && std::is_arithmetic_v<B>)
        same = actual == static_cast<A>(expected);  // mingw's error numbers are long
    else
        same = actual == expected;
    if (same)
        return true;
    Fail(file, line,
         std::string("  ") + actualText + " == " + expectedText + "\n    actual:   " + Show(actual) +
             "\n    expected: " + Show(expected));
    return false;
}

#define WIN32_TEST(suite, name)                                                                     \
    static void suite##_##name();                                                                   \
    static ::Win32Check::Registration suite##_##name##_registration(#suite, #name, suite##_##name); \
    static void suite##_##name()
#define WIN32_CHECK(condition) \
    ((condition) ? (void)0 : ::Win32Check::Fail(__FILE__, __LINE__, "  " #condition " is false"))
#define WIN32_CHECK_EQ(actual, expected) \
    (void)::Win32Check::Equal(__FILE__, __LINE__, #actual, #expected, (actual), (expected))
#define WIN32_REQUIRE(condition)                                                 \
    do {                                                                         \
        if (!(condition)) {                                                      \
            ::Win32Check::Fail(__FILE__, __LINE__, "  " #condition " is false"); \
            return;                                                              \
        }                                                                        \
    } while (0)

#else

inline bool UnderWine() {
    return false;
}

#define WIN32_TEST(suite, name) TEST(suite, name)
#define WIN32_CHECK(condition)  \
    do {                        \
        EXPECT_TRUE(condition); \
    } while (0)
#define WIN32_CHECK_EQ(actual, expected) \
    do {                                 \
        EXPECT_EQ(actual, expected);     \
    } while (0)
#define WIN32_REQUIRE(condition) \
    do {                         \
        ASSERT_TRUE(condition);  \
    } while (0)

#endif

template <class T>
T WindowsOrWine(T windows, T wine) {
    return UnderWine() ? wine : windows;
}

// Removes a folder and everything in it, read-only entries too.
inline void RemoveTree(const WString& folder) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + WIDE("\\*")).c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const WString name = data.cFileName;
            if (name == WIDE(".") || name == WIDE(".."))
                continue;
            const WString path = folder + WIDE("\\") + name;
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                RemoveTree(path);
            else if (!DeleteFileW(path.c_str()))
                RemoveDirectoryW(path.c_str());
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryW(folder.c_str());
}

// A fresh folder "C:\hxw-<n>", the current folder while the object lives, then removed.
class Scratch {
public:
    Scratch() {
        WCHAR previous[1024];
        GetCurrentDirectoryW(1024, previous);
        m_previous = previous;
        for (unsigned attempt = GetTickCount();; ++attempt) {
            m_path = WIDE("C:\\hxw-") + Number(attempt);
            if (CreateDirectoryW(m_path.c_str(), nullptr))
                break;
        }
        SetCurrentDirectoryW(m_path.c_str());
    }
    ~Scratch() {
        SetCurrentDirectoryW(m_previous.c_str());
        RemoveTree(m_path);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const WString& Path() const { return m_path; }
    WString Join(const WString& name) const { return m_path + WIDE("\\") + name; }

private:
    static WString Number(unsigned value) {
        WString digits;
        do {
            digits.insert(digits.begin(), static_cast<WCHAR>(WIDE('0') + value % 10));
            value /= 10;
        } while (value);
        return digits;
    }

    WString m_previous;
    WString m_path;
};

// Small helpers the file tests share.

inline HANDLE Open(const WString& path, DWORD access, DWORD share, DWORD disposition,
                   DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, attributes, nullptr);
}

// Makes (or replaces) a file with the given bytes.
inline bool MakeFile(const WString& path, const std::string& bytes, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
    HANDLE file = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS, attributes);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
}

// The whole content of a file; "<none>" when it cannot be opened.
inline std::string ReadAll(const WString& path) {
    HANDLE file = Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE)
        return "<none>";
    std::string bytes;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0)
        bytes.append(buffer, read);
    CloseHandle(file);
    return bytes;
}

inline bool Exists(const WString& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace Win32Check
