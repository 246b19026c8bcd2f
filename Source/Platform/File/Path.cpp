#include "Platform/File/Path.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "Platform/System/CodePage.h"
#include "Platform/File/FileHost.h"
#include "Platform/File/FolderNames.h"
#include "Platform/Core/LastError.h"
#include "Platform/Core/Root.h"

namespace Platform {

namespace {

typedef std::basic_string_view<WCHAR> WideView;

// Appends the UTF-8 of the units, with no copy of them on the way.
void AppendUtf8(std::string& out, WideView text) {
    size_t i = 0;
    while (i < text.size()) {
        const Utf16Sequence sequence = DecodeUtf16(text.data() + i, text.size() - i);
        if (sequence.codePoint < 0x80) {
            out.push_back(static_cast<char>(sequence.codePoint));
        } else {
            unsigned char bytes[4];
            out.append(reinterpret_cast<const char*>(bytes), EncodeUtf8(sequence.codePoint, bytes));
        }
        i += sequence.length;
    }
}

}  // namespace

std::string ToUtf8(const WideString& text) {
    std::string result;
    result.reserve(text.size());
    AppendUtf8(result, text);
    return result;
}

WideString ToWide(const std::string& text) {
    WideString result;
    result.reserve(text.size());
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        const Utf8Sequence sequence = DecodeUtf8(bytes + i, text.size() - i);
        const DWORD codePoint = sequence.kind == Utf8Sequence::Valid ? sequence.codePoint : 0xFFFD;
        if (codePoint >= 0x10000) {
            result.push_back(static_cast<WCHAR>(0xD800 + ((codePoint - 0x10000) >> 10)));
            result.push_back(static_cast<WCHAR>(0xDC00 + ((codePoint - 0x10000) & 0x3FF)));
        } else {
            result.push_back(static_cast<WCHAR>(codePoint));
        }
        i += sequence.length < text.size() - i ? sequence.length : text.size() - i;
    }
    return result;
}

namespace {

const WCHAR kSeparator = u'\\';

bool IsSeparator(WCHAR c) {
    return c == u'\\' || c == u'/';
}

bool IsLetter(WCHAR c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

WCHAR UpperAscii(WCHAR c) {
    return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - u'a' + u'A') : c;
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A full path taken apart: "C:\" or "\\server\share", then the names, all in one text: each name
// follows a separator (the root's own when it ends with one). Names hold no separator.
struct FullPath {
    WideString prefix;  // "\\?\" or "\\?\UNC" when the path was given with one
    WideString text;
    size_t rootLength = 0;
    bool trailing = false;

    WideView Root() const { return WideView(text).substr(0, rootLength); }
    bool HasNames() const { return text.size() > rootLength; }
    bool IsShare() const { return rootLength > 2 && text[0] == kSeparator; }

    void SetRoot(WideView root) {
        text.assign(root.data(), root.size());
        rootLength = root.size();
    }

    void AddName(WideView name) {
        if (text.back() != kSeparator)
            text.push_back(kSeparator);
        text.append(name.data(), name.size());
    }

    void DropName() {
        const size_t separator = text.rfind(kSeparator);
        text.resize(separator == WideString::npos || separator < rootLength ? rootLength : separator);
    }

    // The text with its trailing separator, when it has one; the names stay readable (NextName).
    WideString& Finish() {
        if (trailing && text.back() != kSeparator)
            text.push_back(kSeparator);
        return text;
    }

    WideString Text() const {
        WideString copy = text;
        if (trailing && copy.back() != kSeparator)
            copy.push_back(kSeparator);
        return copy;
    }

    // The full path with the prefix it was given with.
    WideString Given() const { return prefix.empty() ? Text() : prefix + Text().substr(IsShare() ? 1 : 0); }
};

// The name of a full path's text that starts at or after *at, moving *at past it; false when
// there is none.
bool NextName(WideView text, size_t& at, WideView& name) {
    while (at < text.size() && text[at] == kSeparator)
        ++at;
    if (at >= text.size())
        return false;
    const size_t end = std::min(text.find(kSeparator, at), text.size());
    name = text.substr(at, end - at);
    at = end;
    return true;
}

// The length of the root at the start of a path whose separators are all '\', or 0 when it has
// none.
size_t SplitRoot(WideView path) {
    if (path.size() >= 2 && path[0] == kSeparator && path[1] == kSeparator) {
        size_t end = path.find(kSeparator, 2);
        if (end != WideView::npos) {
            const size_t share = end + 1;
            end = path.find(kSeparator, share);
            // An empty share name keeps the separator that ends it: "\\server\\x" stays.
            if (end == share)
                ++end;
        }
        return end == WideView::npos ? path.size() : end;
    }
    if (path.size() >= 3 && IsLetter(path[0]) && path[1] == u':' && path[2] == kSeparator)
        return 3;
    return 0;
}

// Adds the names of a relative text as Windows folds them: "." and ".." go, a name on the way
// loses one trailing dot (what is left stays, even when that is ".."), the last name loses its
// trailing dots and blanks.
void AddNames(FullPath& full, WideView rest) {
    full.trailing = false;
    for (size_t start = 0;;) {
        const size_t end = rest.find(kSeparator, start);
        const bool last = end == WideView::npos;
        WideView name = rest.substr(start, last ? WideView::npos : end - start);
        const bool first = start == 0;
        start = end + 1;
        if (name.empty()) {
            full.trailing = last && !first;
        } else if (name == u"..") {
            full.DropName();
        } else if (name != u".") {
            if (!last && name.back() == u'.')
                name.remove_suffix(1);
            while (last && !name.empty() && (name.back() == u'.' || name.back() == u' '))
                name.remove_suffix(1);
            if (name.empty())
                full.trailing = last;
            else
                full.AddName(name);
        }
        if (last)
            break;
    }
    // Climbing to the root still names it: "\\server\share\.." is "\\server\share\".
    if (!full.HasNames() && !rest.empty())
        full.trailing = true;
}

FullPath ParseFull(const WideString& path) {
    FullPath full;
    const WideView view(path);
    full.SetRoot(view.substr(0, SplitRoot(view)));
    AddNames(full, view.substr(full.rootLength));
    return full;
}

std::mutex g_currentLock;
WideString* g_current;  // leaked on purpose: static destructors of other modules may use paths

WideString CurrentDirectory() {
    std::lock_guard<std::mutex> hold(g_currentLock);
    if (!g_current) {
        char buffer[PATH_MAX];
        g_current = new WideString(HostToWindowsPath(getcwd(buffer, sizeof(buffer)) ? buffer : "/"));
    }
    return *g_current;
}

void SetCurrent(const WideString& path) {
    std::lock_guard<std::mutex> hold(g_currentLock);
    if (!g_current)
        g_current = new WideString;
    *g_current = path;
}

[[nodiscard]] bool MakeFull(const WCHAR* path, FullPath& full) {
    WideString given(path);
    for (WCHAR& c : given) {
        if (c == u'/')
            c = kSeparator;
    }
    WideView text(given);
    WideString prefix;
    if (text.substr(0, 4) == u"\\\\?\\") {
        text.remove_prefix(4);
        prefix = u"\\\\?\\";
        if (text.substr(0, 4) == u"UNC\\") {
            // "UNC\server" is "\\server".
            text.remove_prefix(2);
            given[given.size() - text.size()] = kSeparator;
            prefix = u"\\\\?\\UNC";
        }
    }
    // Nothing but blanks names nothing, as nothing at all.
    if (text.find_first_not_of(u' ') == WideView::npos)
        return false;

    WideView rest;
    if (text.size() >= 2 && text[0] == kSeparator && text[1] == kSeparator) {
        full.SetRoot(text.substr(0, SplitRoot(text)));
        rest = text.substr(full.rootLength);
    } else if (text.size() >= 2 && IsLetter(text[0]) && text[1] == u':') {
        if (text.size() >= 3 && text[2] == kSeparator) {
            full.SetRoot(text.substr(0, 3));
            rest = text.substr(3);
        } else {
            const WideString current = CurrentDirectory();
            if (current.size() >= 2 && UpperAscii(current[0]) == UpperAscii(text[0]) && current[1] == u':') {
                full = ParseFull(current);
            } else {
                const WCHAR root[] = {text[0], u':', kSeparator};
                full.SetRoot(WideView(root, 3));
            }
            rest = text.substr(2);
            if (rest.empty()) {
                full.trailing = true;
                full.prefix = prefix;
                return true;
            }
        }
    } else if (text[0] == kSeparator) {
        full.SetRoot(u"Z:\\");
        rest = text.substr(1);
    } else {
        full = ParseFull(CurrentDirectory());
        rest = text;
    }
    full.text.reserve(full.text.size() + rest.size() + 1);
    AddNames(full, rest);
    full.prefix = prefix;
    return true;
}

const size_t kMaxNameLength = 255;

bool IsInvalidName(WideView name) {
    // What folding left of "..." and the like names nothing on disk.
    if (name.size() > kMaxNameLength || name == u"." || name == u"..")
        return true;
    for (WCHAR c : name) {
        if (c < 32 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' || c == u'*')
            return true;
    }
    return false;
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool IsFolder(const std::string& path, struct stat& status) {
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool IsFolder(const std::string& path) {
    struct stat status;
    return IsFolder(path, status);
}

// Looks a name up in a folder; false with the error when the lookup itself failed.
[[nodiscard]] bool Lookup(const std::string& folder, const std::string& name, std::string& path, bool& found,
                          DWORD& error) {
    path = Join(folder, name);
    struct stat status;
    if (lstat(path.c_str(), &status) == 0) {
        found = true;
        return true;
    }
    if (errno != ENOENT) {
        error = errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno);
        return false;
    }
    const std::string other = FindNameNoCase(folder, name);
    found = !other.empty();
    if (found)
        path = Join(folder, other);
    return true;
}

// The host folder of a drive or share root; empty with the error when it does not exist.
std::string HostRoot(WideView root, DWORD& error) {
    if (root.size() == 3 && LowerAscii(static_cast<char>(root[0])) == 'z')
        return "/";  // the host's own files need no machine state
    const std::string machine = GetRootFolder();
    if (root.size() == 3) {
        const char letter = LowerAscii(static_cast<char>(root[0]));
        const std::string folder = machine + "/drives/" + letter;
        if (letter == 'c' && !IsFolder(folder)) {
            mkdir((machine + "/drives").c_str(), 0755);
            mkdir(folder.c_str(), 0755);
        }
        if (IsFolder(folder))
            return folder;
        error = ERROR_PATH_NOT_FOUND;
        return std::string();
    }
    // "\\server\share": both names found without regard to case under unc/.
    const size_t split = root.find(kSeparator, 2);
    error = ERROR_BAD_NETPATH;
    if (split == WideView::npos || split + 1 >= root.size())
        return std::string();
    WideView share = root.substr(split + 1);
    if (share.back() == kSeparator)
        share.remove_suffix(1);
    std::string folder = machine + "/unc";
    for (const WideView name : {root.substr(2, split - 2), share}) {
        if (name.empty())
            return std::string();
        std::string utf8;
        AppendUtf8(utf8, name);
        std::string path;
        bool found = false;
        DWORD ignored = 0;
        if (IsInvalidName(name) || !Lookup(folder, utf8, path, found, ignored) || !found || !IsFolder(path))
            return std::string();
        folder = path;
    }
    error = 0;
    return folder;
}

DWORD CopyOut(const WideString& text, DWORD capacity, WCHAR* buffer) {
    if (!buffer || capacity <= text.size())
        return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(text.size());
}

// A host path being resolved: the root folder, then each name after a '/' (none after a root of
// "/"). Names hold no '/', so a prefix is cut at one; it is stat'ed in place, cut by a
// terminator written over that '/' for the call.
class HostWalk {
public:
    HostWalk(std::string& path, size_t rootLength) : m_path(path), m_rootLength(rootLength) {}

    void AddName(WideView name) {
        if (m_path.size() != 1 || m_path[0] != '/')
            m_path.push_back('/');
        AppendUtf8(m_path, name);
    }

    // The end of the folder that holds the name ending at end.
    size_t FolderEnd(size_t end) const {
        const size_t separator = m_path.rfind('/', end - 1);
        return separator == std::string::npos || separator < m_rootLength ? m_rootLength : separator;
    }

    // Where the name after the folder ending at folderEnd starts and ends.
    size_t NameStart(size_t folderEnd) const { return folderEnd + (m_path[folderEnd] == '/' ? 1 : 0); }
    size_t NameEnd(size_t start) const { return std::min(m_path.find('/', start), m_path.size()); }

    // stat or lstat of the prefix of the given length; 0 or -1 with errno.
    int Status(size_t length, struct stat& status, bool ofLink) {
        const char cut = length < m_path.size() ? m_path[length] : '\0';
        if (cut)
            m_path[length] = '\0';
        const int result = ofLink ? lstat(m_path.c_str(), &status) : stat(m_path.c_str(), &status);
        const int saved = errno;
        if (cut)
            m_path[length] = cut;
        errno = saved;
        return result;
    }

    bool IsFolderAt(size_t length, struct stat& status) {
        return Status(length, status, false) == 0 && S_ISDIR(status.st_mode);
    }

    // Puts the entry's name as found on disk in place of the name at [start, end).
    void Respell(size_t start, size_t end, const std::string& name) { m_path.replace(start, end - start, name); }

private:
    std::string& m_path;
    const size_t m_rootLength;
};

}  // namespace

HostPath ResolvePath(LPCWSTR path) {
    HostPath result;
    FullPath full;
    if (!path || !MakeFull(path, full)) {
        result.error = ERROR_PATH_NOT_FOUND;
        return result;
    }
    const size_t length = std::char_traits<WCHAR>::length(path);
    result.trailingSeparator = length > 0 && IsSeparator(path[length - 1]);
    const size_t rootLength = full.rootLength;
    result.full = std::move(full.Finish());
    const WideView text(result.full);
    WideView name;
    size_t names = 0;
    for (size_t at = rootLength; NextName(text, at, name); ++names) {
        if (IsInvalidName(name)) {
            result.error = ERROR_INVALID_NAME;
            return result;
        }
    }
    result.host = HostRoot(text.substr(0, rootLength), result.error);
    if (result.error)
        return result;
    if (names == 0) {
        result.isRoot = true;
        result.exists = stat(result.host.c_str(), &result.status) == 0;
        return result;
    }
    // Names spelled as on disk need no walk: the whole path is found with one lookup, or else the
    // walk starts at the deepest folder so spelled. Only a name that is missing or differs in
    // case is looked up name by name.
    std::string& host = result.host;
    const size_t hostRootLength = host.size();
    host.reserve(hostRootLength + 3 * (text.size() - rootLength) + 1);
    HostWalk walk(host, hostRootLength);
    for (size_t at = rootLength; NextName(text, at, name);)
        walk.AddName(name);
    if (walk.Status(host.size(), result.status, true) == 0) {
        result.exists = true;
        result.isLink = S_ISLNK(result.status.st_mode);
        if (result.isLink)
            stat(host.c_str(), &result.status);
        return result;
    }
    const bool lastMissing = errno == ENOENT;
    result.status = {};
    // The deepest folder on the way that exists as spelled; [first] is the index of its name.
    size_t first = names - 1;
    size_t folderEnd = walk.FolderEnd(host.size());
    struct stat folderStatus;
    bool folderStated = true;
    while (first > 0 && !walk.IsFolderAt(folderEnd, folderStatus)) {
        folderEnd = walk.FolderEnd(folderEnd);
        --first;
    }
    if (first == 0)
        folderStated = walk.IsFolderAt(folderEnd, folderStatus);  // the root was not stat'ed on the way
    bool respelled = false;
    for (size_t i = first; i < names; ++i) {
        const size_t start = walk.NameStart(folderEnd);
        const size_t end = walk.NameEnd(start);
        const bool last = i + 1 == names;
        // A name missed as spelled, with all before it as spelled, is only looked up by case.
        bool found = false;
        if (!(last && lastMissing && !respelled)) {
            struct stat status;
            found = walk.Status(end, status, true) == 0;
            if (!found && errno != ENOENT) {
                result.error = errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno);
                host.clear();
                return result;
            }
        }
        if (!found) {
            const std::string folder = host.substr(0, folderEnd);
            const std::string_view spelled(host.data() + start, end - start);
            const std::string other =
                folderStated ? FindNameNoCase(folder, folderStatus, spelled) : FindNameNoCase(folder, std::string(spelled));
            found = !other.empty();
            if (found) {
                walk.Respell(start, end, other);
                respelled = true;
            }
        }
        const size_t entryEnd = walk.NameEnd(start);
        if (!last) {
            if (!found || !walk.IsFolderAt(entryEnd, folderStatus)) {
                result.error = ERROR_PATH_NOT_FOUND;
                host.clear();
                return result;
            }
            folderStated = true;
            folderEnd = entryEnd;
            continue;
        }
        result.exists = found;
        if (found) {
            lstat(host.c_str(), &result.status);
            result.isLink = S_ISLNK(result.status.st_mode);
            if (result.isLink)
                stat(host.c_str(), &result.status);
        }
    }
    return result;
}

WideString HostToWindowsPath(const std::string& hostPath) {
    const std::string machine = GetRootFolderName();
    const std::string drives = machine + "/drives/";
    const std::string shares = machine + "/unc/";
    std::string rest = hostPath;
    WideString result;
    auto under = [&](const std::string& base) {
        return hostPath.compare(0, base.size(), base) == 0 && hostPath.size() > base.size();
    };
    if (under(drives) && std::isalpha(static_cast<unsigned char>(hostPath[drives.size()])) &&
        (hostPath.size() == drives.size() + 1 || hostPath[drives.size() + 1] == '/')) {
        result.push_back(UpperAscii(static_cast<WCHAR>(hostPath[drives.size()])));
        result += u":";
        rest = hostPath.substr(drives.size() + 1);
    } else if (under(shares)) {
        result = u"\\";
        rest = "/" + hostPath.substr(shares.size());
    } else {
        result = u"Z:";
    }
    WideString tail = ToWide(rest);
    for (WCHAR& c : tail) {
        if (c == u'/')
            c = kSeparator;
    }
    while (tail.size() > 1 && tail.back() == kSeparator)
        tail.pop_back();
    if (tail.empty())
        tail = u"\\";
    return result + tail;
}

}  // namespace Platform

using Platform::WideString;

DWORD GetFullPathNameW(LPCWSTR path, DWORD capacity, LPWSTR buffer, LPWSTR* filePart) {
    Platform::FullPath full;
    if (!path || !Platform::MakeFull(path, full))
        return 0;
    const WideString text = full.Given();
    const DWORD result = Platform::CopyOut(text, capacity, buffer);
    if (filePart && result == text.size()) {
        const size_t last = text.rfind(Platform::kSeparator);
        // A server's name alone ("\\server") is no file's.
        *filePart = last + 1 < text.size() && last > 1 ? buffer + last + 1 : nullptr;
    }
    return result;
}

DWORD GetCurrentDirectoryW(DWORD capacity, LPWSTR buffer) {
    return Platform::CopyOut(Platform::CurrentDirectory(), capacity, buffer);
}

BOOL SetCurrentDirectoryW(LPCWSTR path) {
    // Nothing or blanks is an invalid name here, where the calls that open a path find none.
    if (path && WideString(path).find_first_not_of(u' ') == WideString::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    const Platform::HostPath resolved = Platform::ResolvePath(path);
    if (resolved.error) {
        SetLastError(resolved.error);
        return FALSE;
    }
    if (!resolved.exists) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (!S_ISDIR(resolved.status.st_mode)) {
        SetLastError(resolved.trailingSeparator ? ERROR_INVALID_NAME : ERROR_DIRECTORY);
        return FALSE;
    }
    if (chdir(resolved.host.c_str()) != 0) {
        SetLastError(Platform::ErrnoToWin32(errno));
        return FALSE;
    }
    WideString current = resolved.full;
    if (current.size() > 3 && current.back() == Platform::kSeparator)
        current.pop_back();
    Platform::SetCurrent(current);
    return TRUE;
}

WCHAR* _wfullpath(WCHAR* buffer, const WCHAR* path, size_t capacity) {
    WideString text;
    Platform::FullPath full;
    if (!path || !*path)
        text = Platform::CurrentDirectory();
    else if (Platform::MakeFull(path, full))
        text = full.Text();
    else {
        errno = EINVAL;
        return nullptr;
    }
    if (!buffer) {
        const size_t units = text.size() + 1 > capacity ? text.size() + 1 : capacity;
        buffer = static_cast<WCHAR*>(std::malloc(units * sizeof(WCHAR)));
        if (!buffer) {
            errno = ENOMEM;
            return nullptr;
        }
    } else if (text.size() + 1 > capacity) {
        errno = ERANGE;
        return nullptr;
    }
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return buffer;
}

DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD capacity) {
    if (!longPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const Platform::HostPath resolved = Platform::ResolvePath(longPath);
    if (resolved.error || !resolved.exists) {
        SetLastError(resolved.error == ERROR_PATH_NOT_FOUND || !resolved.error ? ERROR_FILE_NOT_FOUND : resolved.error);
        return 0;
    }
    // Each name is respelled from the entry its prefix resolves to; roots, "." and ".." stay.
    const WideString input(longPath);
    WideString result;
    size_t start = 0;
    if (input.size() >= 2 && Platform::IsLetter(input[0]) && input[1] == u':') {
        start = 2;
    } else if (input.size() >= 2 && Platform::IsSeparator(input[0]) && Platform::IsSeparator(input[1])) {
        WideString normalized = input;
        for (WCHAR& c : normalized) {
            if (c == u'/')
                c = Platform::kSeparator;
        }
        start = Platform::SplitRoot(normalized);
    }
    result = input.substr(0, start);
    size_t position = start;
    while (position < input.size()) {
        size_t end = position;
        while (end < input.size() && !Platform::IsSeparator(input[end]))
            ++end;
        WideString name = input.substr(position, end - position);
        if (!name.empty() && name != u"." && name != u"..") {
            const Platform::HostPath prefix = Platform::ResolvePath(input.substr(0, end).c_str());
            if (prefix.exists) {
                const size_t slash = prefix.host.rfind('/');
                name = Platform::ToWide(prefix.host.substr(slash + 1));
            }
        }
        result += name;
        if (end < input.size())
            result.push_back(input[end]);
        position = end + 1;
    }
    return Platform::CopyOut(result, capacity, shortPath);
}
