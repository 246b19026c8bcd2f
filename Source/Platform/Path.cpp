/*
 * Turns Windows paths into host paths and back, and implements the Win32 path calls on top of
 * that. A given path is first made full as text alone: separators are unified, a "\\?\" prefix is
 * set aside, and the rest is split into a root and folded names. ResolvePath then maps the root to
 * a host folder and finds the names below it, without regard to case where the spelling differs.
 * The current directory is one string for the process, guarded by a mutex and read from the host
 * at first use; setting it moves the host's directory as well.
 */
#include "Platform/Path.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "Platform/CodePage.h"
#include "Platform/FileHost.h"
#include "Platform/FolderNames.h"
#include "Platform/LastError.h"
#include "Platform/Root.h"

namespace Platform {

// Works one code point at a time, so a surrogate pair comes out as one UTF-8 sequence. The reserve
// is only a first guess: U+20AC is one unit here but three bytes in the result.
std::string ToUtf8(const WideString& text) {
    std::string result;
    result.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const Utf16Sequence sequence = DecodeUtf16(text.data() + i, text.size() - i);
        unsigned char bytes[4];
        result.append(reinterpret_cast<const char*>(bytes), EncodeUtf8(sequence.codePoint, bytes));
        i += sequence.length;
    }
    return result;
}

// Malformed bytes become U+FFFD instead of failing the conversion, so the result need not convert
// back to the same bytes.
WideString ToWide(const std::string& text) {
    WideString result;
    result.reserve(text.size());
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        const Utf8Sequence sequence = DecodeUtf8(bytes + i, text.size() - i);
        const DWORD codePoint = sequence.kind == Utf8Sequence::Valid ? sequence.codePoint : 0xFFFD;
        // Code points above the 16-bit range are split into a surrogate pair. U+1F600 less 0x10000
        // is 0xF600; its upper bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
        if (codePoint >= 0x10000) {
            result.push_back(static_cast<WCHAR>(0xD800 + ((codePoint - 0x10000) >> 10)));
            result.push_back(static_cast<WCHAR>(0xDC00 + ((codePoint - 0x10000) & 0x3FF)));
        } else {
            result.push_back(static_cast<WCHAR>(codePoint));
        }
        // The step is capped at the bytes that remain, so i stops exactly at the end and
        // text.size() - i cannot wrap around.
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

// Folds ASCII only and ignores the locale, which is enough for drive letters.
WCHAR UpperAscii(WCHAR c) {
    return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - u'a' + u'A') : c;
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A full path taken apart: "C:\" or "\\server\share", then the names.
struct FullPath {
    // For a share the prefix stands in for one of the two leading separators, which is why Given()
    // drops the first character of Text(): "\\?\UNC" plus "\server\share".
    WideString prefix;  // "\\?\" or "\\?\UNC" when the path was given with one
    // A drive root carries its closing separator and a share root normally does not; Text() adds
    // one where it is lacking.
    WideString root;
    std::vector<WideString> names;
    // Set when the text is to end in a separator even though no name follows it.
    bool trailing = false;

    // A drive root starts with a letter, so a leading separator is enough to tell the two kinds
    // apart.
    bool IsShare() const { return root.size() > 2 && root[0] == kSeparator; }

    // Needs a non-empty root, because it looks at the last character before adding a name. "C:\"
    // and "a" give "C:\a" with no doubled separator, while "\\server\share" and "a" get one put
    // between them.
    WideString Text() const {
        WideString text = root;
        for (const WideString& name : names) {
            if (text.back() != kSeparator)
                text.push_back(kSeparator);
            text += name;
        }
        if (trailing && text.back() != kSeparator)
            text.push_back(kSeparator);
        return text;
    }

    // The full path with the prefix it was given with.
    WideString Given() const { return prefix.empty() ? Text() : prefix + Text().substr(IsShare() ? 1 : 0); }
};

// Splits the root off a path whose separators are all '\'. Returns the index after the root, or
// 0 when the path has none.
size_t SplitRoot(const WideString& path, WideString& root) {
    // For "\\server\share\a" the first search stops at 8, the share name starts at 9 and the
    // second search stops at 14, so the root is "\\server\share" and "\a" is left over.
    if (path.size() >= 2 && path[0] == kSeparator && path[1] == kSeparator) {
        size_t end = path.find(kSeparator, 2);
        if (end != WideString::npos) {
            const size_t share = end + 1;
            end = path.find(kSeparator, share);
            // An empty share name keeps the separator that ends it: "\\server\\x" stays.
            if (end == share)
                ++end;
        }
        // With no separator after the share, or with a server name alone, the whole path is the
        // root.
        if (end == WideString::npos)
            end = path.size();
        root = path.substr(0, end);
        return end;
    }
    // The separator is required: "C:a" depends on the current directory and so has no root of its
    // own here.
    if (path.size() >= 3 && IsLetter(path[0]) && path[1] == u':' && path[2] == kSeparator) {
        root = path.substr(0, 3);
        return 3;
    }
    return 0;
}

// Adds the names of a relative text as Windows folds them: "." and ".." go, a name on the way
// loses one trailing dot (what is left stays, even when that is ".."), the last name loses its
// trailing dots and blanks.
void AddNames(FullPath& full, const WideString& rest) {
    // Splitting yields at least one part, even for an empty text. "\a\" gives an empty part, "a"
    // and another empty part.
    std::vector<WideString> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = rest.find(kSeparator, start);
        parts.push_back(rest.substr(start, end == WideString::npos ? WideString::npos : end - start));
        if (end == WideString::npos)
            break;
        start = end + 1;
    }
    // full may already hold the names of the current directory; a closing separator from there no
    // longer counts once more text follows.
    full.trailing = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        const WideString& part = parts[i];
        const bool last = i + 1 == parts.size();
        // Empty parts come from leading, doubled or closing separators, and only a closing one is
        // remembered. The test on i keeps an empty text, whose single part is also the last, from
        // counting as one.
        if (part.empty()) {
            full.trailing = last && i > 0;
            continue;
        }
        if (part == u".")
            continue;
        // At the root there is nothing to take away, so no number of ".." climbs above it.
        if (part == u"..") {
            if (!full.names.empty())
                full.names.pop_back();
            continue;
        }
        WideString name = part;
        // Only one dot goes: "...\x" leaves a name "..", which is kept as a plain name here and
        // refused later by IsInvalidName.
        if (!last && name.back() == u'.')
            name.pop_back();
        while (last && !name.empty() && (name.back() == u'.' || name.back() == u' '))
            name.pop_back();
        // A last name made only of dots and blanks vanishes but leaves the separator before it:
        // "C:\a\..." becomes "C:\a\".
        if (name.empty()) {
            full.trailing = last;
            continue;
        }
        full.names.push_back(name);
    }
    // Climbing to the root still names it: "\\server\share\.." is "\\server\share\".
    if (full.names.empty() && !rest.empty())
        full.trailing = true;
}

// Expects a path that is already full and uses '\' throughout. After a share root the rest begins
// with a separator, whose empty part AddNames skips.
FullPath ParseFull(const WideString& path) {
    FullPath full;
    const size_t start = SplitRoot(path, full.root);
    AddNames(full, path.substr(start));
    return full;
}

// Guards both the pointer and the string behind it. It is not recursive, so nothing called while
// it is held may ask for the current directory.
std::mutex g_currentLock;
WideString* g_current;  // leaked on purpose: static destructors of other modules may use paths

// Hands out a copy, so callers keep a stable value while another thread changes the directory. If
// getcwd fails, the host's root is used in its place.
WideString CurrentDirectory() {
    std::lock_guard<std::mutex> hold(g_currentLock);
    if (!g_current) {
        char buffer[PATH_MAX];
        g_current = new WideString(HostToWindowsPath(getcwd(buffer, sizeof(buffer)) ? buffer : "/"));
    }
    return *g_current;
}

// The path must be full, since MakeFull later parses it again with ParseFull. The pointer is still
// null when the directory is set before it was ever read.
void SetCurrent(const WideString& path) {
    std::lock_guard<std::mutex> hold(g_currentLock);
    if (!g_current)
        g_current = new WideString;
    *g_current = path;
}

// Makes a path full by text alone, without asking whether anything exists. path must not be null;
// false is returned only when nothing but blanks is left after the prefix.
[[nodiscard]] bool MakeFull(const WCHAR* path, FullPath& full) {
    WideString text(path);
    for (WCHAR& c : text) {
        if (c == u'/')
            c = kSeparator;
    }
    WideString prefix;
    // Separators are unified by now, so "//?/C:/a" is recognised as well. For
    // "\\?\UNC\server\share" the erase leaves "UNC\server\share", and replacing its first three
    // characters restores "\\server\share".
    if (text.compare(0, 4, u"\\\\?\\") == 0) {
        text.erase(0, 4);
        prefix = u"\\\\?\\";
        if (text.compare(0, 4, u"UNC\\") == 0) {
            text.replace(0, 3, u"\\");
            prefix = u"\\\\?\\UNC";
        }
    }
    // Nothing but blanks names nothing, as nothing at all.
    if (text.find_first_not_of(u' ') == WideString::npos)
        return false;

    WideString rest;
    if (text.size() >= 2 && text[0] == kSeparator && text[1] == kSeparator) {
        const size_t start = SplitRoot(text, full.root);
        rest = text.substr(start);
    } else if (text.size() >= 2 && IsLetter(text[0]) && text[1] == u':') {
        if (text.size() >= 3 && text[2] == kSeparator) {
            full.root = text.substr(0, 3);
            rest = text.substr(3);
        } else {
            // A drive without a separator means the current directory if that is on the same
            // drive, or else the drive's root. With "C:\Data" current, "c:x" becomes "C:\Data\x"
            // and "D:x" becomes "D:\x".
            const WideString current = CurrentDirectory();
            if (current.size() >= 2 && UpperAscii(current[0]) == UpperAscii(text[0]) && current[1] == u':')
                full = ParseFull(current);
            else
                full.root = text.substr(0, 2) + u"\\";
            rest = text.substr(2);
            // "C:" alone names the folder itself with a closing separator. AddNames is bypassed
            // because it would clear the trailing flag again.
            if (rest.empty()) {
                full.trailing = true;
                full.prefix = prefix;
                return true;
            }
        }
    } else if (text[0] == kSeparator) {
        // A path rooted without a drive goes to Z:, the drive of the host's own root, whatever
        // drive is current. "/etc/hosts" thus becomes "Z:\etc\hosts".
        full.root = u"Z:\\";
        rest = text.substr(1);
    } else {
        full = ParseFull(CurrentDirectory());
        rest = text;
    }
    AddNames(full, rest);
    // Stored last, because assigning the parsed current directory to full replaces all its fields.
    full.prefix = prefix;
    return true;
}

// Counted in UTF-16 units, not in the bytes of the host name.
const size_t kMaxNameLength = 255;

// Separators need no test here, since AddNames has already split the text at them.
bool IsInvalidName(const WideString& name) {
    // What folding left of "..." and the like names nothing on disk.
    if (name.size() > kMaxNameLength || name == u"." || name == u"..")
        return true;
    for (WCHAR c : name) {
        if (c < 32 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' || c == u'*')
            return true;
    }
    return false;
}

// The host's root already ends in a slash, so adding another would give "//name".
std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Uses stat, so a link to a folder counts as a folder. The status is left for the caller to pass
// on to Lookup.
bool IsFolder(const std::string& path, struct stat& status) {
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool IsFolder(const std::string& path) {
    struct stat status;
    return IsFolder(path, status);
}

// Looks a name up in a folder; false with the error when the lookup itself failed. A caller that
// has just missed the name as spelled says so (spelledMissing), and only its case is folded; one
// that has just stat'ed the folder passes what it found (folderStatus).
[[nodiscard]] bool Lookup(const std::string& folder, const std::string& name, std::string& path, bool& found,
                          DWORD& error, bool spelledMissing = false, const struct stat* folderStatus = nullptr) {
    // Set before the search and kept when nothing matches, so a caller about to create the name
    // gets the place for it as spelled.
    path = Join(folder, name);
    if (!spelledMissing) {
        struct stat status;
        // lstat looks at the entry itself, so a link whose target is gone still counts as found.
        if (lstat(path.c_str(), &status) == 0) {
            found = true;
            return true;
        }
        // Only ENOENT goes on to the search by case. ENOTDIR means that something on the way is no
        // folder, which is reported as a bad path.
        if (errno != ENOENT) {
            error = errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno);
            return false;
        }
    }
    const std::string other = folderStatus ? FindNameNoCase(folder, *folderStatus, name) : FindNameNoCase(folder, name);
    found = !other.empty();
    if (found)
        path = Join(folder, other);
    return true;
}

// The host folder of a drive or share root; empty with the error when it does not exist.
std::string HostRoot(const WideString& root, DWORD& error) {
    if (root.size() == 3 && LowerAscii(static_cast<char>(root[0])) == 'z')
        return "/";  // the host's own files need no machine state
    const std::string machine = GetRootFolder();
    if (root.size() == 3) {
        const char letter = LowerAscii(static_cast<char>(root[0]));
        const std::string folder = machine + "/drives/" + letter;
        // Drive C is created on demand, while other drives must already be there. The mkdir
        // results are not needed, since the folder test below decides.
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
    // Set ahead of the checks so that each early return reports it; it is cleared only once both
    // names are found.
    error = ERROR_BAD_NETPATH;
    if (split == WideString::npos || split + 1 >= root.size())
        return std::string();
    WideString share = root.substr(split + 1);
    // A root kept as "\\server\\" has an empty share once this separator is gone, and the loop
    // refuses it.
    if (share.back() == kSeparator)
        share.pop_back();
    std::string folder = machine + "/unc";
    for (const WideString& name : {root.substr(2, split - 2), share}) {
        if (name.empty())
            return std::string();
        std::string path;
        bool found = false;
        // Whatever makes the lookup fail, the caller is told only that the network path is bad.
        DWORD ignored = 0;
        if (IsInvalidName(name) || !Lookup(folder, ToUtf8(name), path, found, ignored) || !found || !IsFolder(path))
            return std::string();
        folder = path;
    }
    error = 0;
    return folder;
}

// Returns the length without the terminator on success, or the size needed including it when
// nothing was copied. For "abc" a capacity of 4 gives 3, while a capacity of 3 gives 4 and leaves
// the buffer untouched.
DWORD CopyOut(const WideString& text, DWORD capacity, WCHAR* buffer) {
    if (!buffer || capacity <= text.size())
        return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(text.size());
}

}  // namespace

// Failures are reported in the result's error field. A last name that does not exist is no error:
// exists stays false and host tells where it would be, which a caller creating a file needs. A
// missing folder on the way is ERROR_PATH_NOT_FOUND.
HostPath ResolvePath(LPCWSTR path) {
    HostPath result;
    FullPath full;
    if (!path || !MakeFull(path, full)) {
        result.error = ERROR_PATH_NOT_FOUND;
        return result;
    }
    const size_t length = std::char_traits<WCHAR>::length(path);
    // Read from the path as given, because folding can add or drop a closing separator: "C:\a\.."
    // ends without one, yet its full text is "C:\".
    result.trailingSeparator = length > 0 && IsSeparator(path[length - 1]);
    result.full = full.Text();
    for (const WideString& name : full.names) {
        if (IsInvalidName(name)) {
            result.error = ERROR_INVALID_NAME;
            return result;
        }
    }
    std::string folder = HostRoot(full.root, result.error);
    if (result.error)
        return result;
    // A path that folds down to its root has no name to look up, so the folder itself is the
    // result.
    if (full.names.empty()) {
        result.host = folder;
        result.isRoot = true;
        result.exists = stat(folder.c_str(), &result.status) == 0;
        return result;
    }
    // Names spelled as on disk need no walk: the whole path is found with one lookup, or else the
    // walk starts at the deepest folder so spelled. Only a name that is missing or differs in
    // case is looked up name by name.
    std::vector<std::string> spelled(1, folder);  // [i]: the folder of names[i] as written
    for (const WideString& name : full.names)
        spelled.push_back(Join(spelled.back(), ToUtf8(name)));
    if (lstat(spelled.back().c_str(), &result.status) == 0) {
        result.host = spelled.back();
        result.exists = true;
        result.isLink = S_ISLNK(result.status.st_mode);
        // isLink keeps what lstat saw, while the status is asked again for the target, so a link
        // to a folder reads as a folder.
        if (result.isLink)
            stat(result.host.c_str(), &result.status);
        return result;
    }
    // errno has to be saved here, before the stat calls below overwrite it.
    const bool lastMissing = errno == ENOENT;
    result.status = {};
    size_t first = full.names.size() - 1;
    struct stat folderStatus;
    bool folderStated = true;
    // Steps back to the deepest folder that exists as written. For a\B\c with "b" on disk, index 2
    // (a/B) fails and index 1 (a) succeeds, so the walk starts with the name "B".
    while (first > 0 && !IsFolder(spelled[first], folderStatus))
        --first;
    if (first == 0)
        folderStated = IsFolder(spelled[0], folderStatus);  // the root was not stat'ed on the way
    folder = spelled[first];
    for (size_t i = first; i < full.names.size(); ++i) {
        std::string entry;
        bool found = false;
        // The earlier ENOENT speaks for the last name only if its folder is the one spelled. Where
        // a folder was found in another case, the exact last name has not been tried there yet and
        // must be.
        const bool spelledMissing = lastMissing && i + 1 == full.names.size() && folder == spelled[i];
        const struct stat* known = folderStated ? &folderStatus : nullptr;
        if (!Lookup(folder, ToUtf8(full.names[i]), entry, found, result.error, spelledMissing, known))
            return result;
        if (i + 1 < full.names.size()) {
            // Also refills folderStatus for the entry that becomes the next folder, so the status
            // passed to Lookup belongs to the folder being searched.
            if (!found || !IsFolder(entry, folderStatus)) {
                result.error = ERROR_PATH_NOT_FOUND;
                return result;
            }
            folder = entry;
            continue;
        }
        result.host = entry;
        result.exists = found;
        if (found) {
            // The entry may differ in case from the path tried at first, so its status has to be
            // read anew.
            lstat(entry.c_str(), &result.status);
            result.isLink = S_ISLNK(result.status.st_mode);
            if (result.isLink)
                stat(entry.c_str(), &result.status);
        }
    }
    return result;
}

// A folder under drives/ becomes its drive, one under unc/ a share, and anything else is reached
// through Z:. Under the machine's root, "drives/c/a" gives "C:\a" and "unc/server/share" gives
// "\\server\share"; "/etc" gives "Z:\etc".
WideString HostToWindowsPath(const std::string& hostPath) {
    const std::string machine = GetRootFolderName();
    const std::string drives = machine + "/drives/";
    const std::string shares = machine + "/unc/";
    std::string rest = hostPath;
    WideString result;
    auto under = [&](const std::string& base) {
        return hostPath.compare(0, base.size(), base) == 0 && hostPath.size() > base.size();
    };
    // The letter must be the whole folder name: "drives/cd" is no drive and falls through to Z:.
    if (under(drives) && std::isalpha(static_cast<unsigned char>(hostPath[drives.size()])) &&
        (hostPath.size() == drives.size() + 1 || hostPath[drives.size() + 1] == '/')) {
        result.push_back(UpperAscii(static_cast<WCHAR>(hostPath[drives.size()])));
        result += u":";
        rest = hostPath.substr(drives.size() + 1);
    } else if (under(shares)) {
        // One separator comes from here and the second from the slash put before the rest.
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
    // Stops at one character, so that the separator of a root such as "Z:\" survives.
    while (tail.size() > 1 && tail.back() == kSeparator)
        tail.pop_back();
    // For a bare drive folder nothing is left, and "C:" alone would mean the drive's current
    // directory.
    if (tail.empty())
        tail = u"\\";
    return result + tail;
}

}  // namespace Platform

using Platform::WideString;

// Works on text only, so the path need not exist. The "\\?\" prefix is given back as it came.
DWORD GetFullPathNameW(LPCWSTR path, DWORD capacity, LPWSTR buffer, LPWSTR* filePart) {
    Platform::FullPath full;
    if (!path || !Platform::MakeFull(path, full))
        return 0;
    const WideString text = full.Given();
    const DWORD result = Platform::CopyOut(text, capacity, buffer);
    // Only a completed copy returns exactly the text's length; otherwise the pointer would lead
    // into a buffer that was not filled.
    if (filePart && result == text.size()) {
        // For "C:\a" the last separator is at 2 and the file part starts at 3. A path that ends in
        // a separator has none.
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
        // A file named with a closing separator is an invalid name; without one it is merely not a
        // directory.
        SetLastError(resolved.trailingSeparator ? ERROR_INVALID_NAME : ERROR_DIRECTORY);
        return FALSE;
    }
    // The host moves first, so a failure leaves the stored directory as it was and the two stay in
    // step.
    if (chdir(resolved.host.c_str()) != 0) {
        SetLastError(Platform::ErrnoToWin32(errno));
        return FALSE;
    }
    // Kept without a closing separator, except for a drive root, where "C:\" is exactly three
    // characters.
    WideString current = resolved.full;
    if (current.size() > 3 && current.back() == Platform::kSeparator)
        current.pop_back();
    Platform::SetCurrent(current);
    return TRUE;
}

// A null or empty path yields the current directory. Text() is used here, so unlike
// GetFullPathNameW the result drops a "\\?\" prefix.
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
        // At least capacity units are allocated even for a shorter path, so the caller may use the
        // full size it asked for. The memory comes from malloc and belongs to the caller.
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

// Makes no shortened aliases: the result is the given path with each name spelled as it is on
// disk.
DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD capacity) {
    if (!longPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const Platform::HostPath resolved = Platform::ResolvePath(longPath);
    if (resolved.error || !resolved.exists) {
        // A missing folder on the way and a missing last name are both reported as
        // ERROR_FILE_NOT_FOUND; other errors pass through.
        SetLastError(resolved.error == ERROR_PATH_NOT_FOUND || !resolved.error ? ERROR_FILE_NOT_FOUND : resolved.error);
        return 0;
    }
    // Each name is respelled from the entry its prefix resolves to; roots, "." and ".." stay.
    const WideString input(longPath);
    WideString result;
    size_t start = 0;
    // Only the letter and colon are skipped, so "C:a" and "C:\a" can share the loop below.
    if (input.size() >= 2 && Platform::IsLetter(input[0]) && input[1] == u':') {
        start = 2;
    } else if (input.size() >= 2 && Platform::IsSeparator(input[0]) && Platform::IsSeparator(input[1])) {
        // The copy serves only to measure the root. It has the same length as the input, so the
        // index holds for both, and the result keeps the caller's own separators.
        WideString normalized = input;
        for (WCHAR& c : normalized) {
            if (c == u'/')
                c = Platform::kSeparator;
        }
        WideString root;
        start = Platform::SplitRoot(normalized, root);
    }
    result = input.substr(0, start);
    size_t position = start;
    while (position < input.size()) {
        size_t end = position;
        while (end < input.size() && !Platform::IsSeparator(input[end]))
            ++end;
        WideString name = input.substr(position, end - position);
        if (!name.empty() && name != u"." && name != u"..") {
            // Resolves everything up to the end of this name, so "a\b" is resolved as "a" and then
            // as "a\b". The last component of the host path is the name's spelling on disk.
            const Platform::HostPath prefix = Platform::ResolvePath(input.substr(0, end).c_str());
            if (prefix.exists) {
                const size_t slash = prefix.host.rfind('/');
                name = Platform::ToWide(prefix.host.substr(slash + 1));
            }
        }
        result += name;
        if (end < input.size())
            result.push_back(input[end]);
        // Steps over the separator just copied; after the last name this passes the end and stops
        // the loop.
        position = end + 1;
    }
    return Platform::CopyOut(result, capacity, shortPath);
}
