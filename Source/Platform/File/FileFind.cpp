// Folder listings: FindFirstFileW, FindNextFileW and FindClose.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "Platform/File/File.h"
#include "Platform/File/FileHost.h"
#include "Platform/Core/LastError.h"

using namespace Platform;

namespace {

// The listing is taken whole when the search starts.
class FindObject : public PrivateHandleObject {
public:
    // The matching entries, sorted by ListedBefore before the handle is made. FindFirstFileW makes
    // no handle for an empty list, so a live search holds at least one entry.
    std::vector<WIN32_FIND_DATAW> entries;
    size_t next = 0;
};

HANDLE Fail(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// Folds A to Z alone, so accented letters that differ in case neither match each other nor sort as
// equal.
WCHAR Lower(WCHAR c) {
    return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c - u'A' + u'a') : c;
}

// The DOS wildcards of the file system's matching.
const WCHAR kDosStar = u'<';  // any characters, but not the last dot of the name
const WCHAR kDosQm = u'>';    // one character; nothing at a dot or at the end
const WCHAR kDosDot = u'"';   // a dot; nothing at the end

// In "a.b.c" this holds at the second dot but not at the first.
bool IsLastDot(const WCHAR* name) {
    return *name == u'.' &&
           std::char_traits<WCHAR>::find(name + 1, std::char_traits<WCHAR>::length(name + 1), u'.') == nullptr;
}

// Walks the pattern and the name side by side and needs both to end together. A star tries the
// rest of the pattern at each position by recursion. For example "<.txt" takes "a.b.txt": the star
// passes the first dot, because another follows, and the rest matches at the last one.
bool Match(const WCHAR* pattern, const WCHAR* name) {
    for (; *pattern; ++pattern) {
        switch (*pattern) {
        case u'*':
        case kDosStar:
            for (;; ++name) {
                // The rest is tried before the star takes a character, so a star also matches
                // nothing: "a*" takes "a".
                if (Match(pattern + 1, name))
                    return true;
                // Here kDosStar stops. "*." becomes "<" and a DOS dot: on "a.txt" the star may not
                // pass the only dot and "txt" is left over, so the name is refused, while "readme"
                // matches at its end.
                if (!*name || (*pattern == kDosStar && IsLastDot(name)))
                    return false;
            }
        case u'?':
            if (!*name)
                return false;
            ++name;
            break;
        case kDosQm:
            // Staying in place at a dot lets "a?.txt" take "a.txt" as well as "ab.txt".
            if (*name && *name != u'.')
                ++name;
            break;
        case kDosDot:
            // Matching nothing at the end lets "a.*" take a plain "a".
            if (*name && *name != u'.')
                return false;
            if (*name)
                ++name;
            break;
        default:
            if (!*name || Lower(*pattern) != Lower(*name))
                return false;
            ++name;
        }
    }
    // Characters left in the name mean no match: "ab" does not take "abc".
    return !*name;
}

// The pattern as the file system matches it: "*.*" is every name; '?' is DOS_QM, a dot before a
// wildcard or at the end is DOS_DOT and a '*' before a dot is DOS_STAR.
WideString DosPattern(const WideString& pattern) {
    if (pattern == u"*.*")
        return u"*";
    WideString result = pattern;
    // For example "a*.?" becomes "a", kDosStar, kDosDot, kDosQm. A dot before an ordinary
    // character stays a literal dot, as in "*.txt".
    for (size_t i = 0; i < result.size(); ++i) {
        const WCHAR next = i + 1 < pattern.size() ? pattern[i + 1] : 0;
        if (pattern[i] == u'?')
            result[i] = kDosQm;
        else if (pattern[i] == u'.' && (next == u'?' || next == u'*' || next == 0))
            result[i] = kDosDot;
        else if (pattern[i] == u'*' && next == u'.')
            result[i] = kDosStar;
    }
    return result;
}

// The last name as Windows takes it from the path: a name ending in blanks loses them and the
// dots before them, as every last name does; a name ending in a dot keeps it, as it matters.
WideString PatternOf(const WideString& name) {
    // "a. " becomes "a", while "a." is returned unchanged.
    if (name.empty() || name.back() != u' ')
        return name;
    const size_t end = name.find_last_not_of(u". ");
    // A name made only of dots and blanks, with a blank last, becomes empty, which FindFirstFileW
    // reports as ERROR_FILE_NOT_FOUND.
    return end == WideString::npos ? WideString() : name.substr(0, end + 1);
}

bool HasWildcards(const WideString& text) {
    return text.find_first_of(u"*?<>\"") != WideString::npos;
}

// Fills one record from the host entry. False means the entry cannot be reported, and the search
// leaves it out instead of failing as a whole.
bool Describe(const std::string& host, const WideString& name, WIN32_FIND_DATAW& data) {
    // cFileName needs room for the terminator too; this test is what keeps the copy at the end
    // within the array.
    if (name.size() >= MAX_PATH)
        return false;
    struct stat status;
    if (lstat(host.c_str(), &status) != 0)
        return false;
    const bool isLink = S_ISLNK(status.st_mode);
    // Size, times and folder bit come from the link's target, and isLink adds the reparse bit. The
    // result is not checked, so a link whose target is gone is still listed.
    if (isLink)
        stat(host.c_str(), &status);
    // Also leaves the reserved fields zero and cAlternateFileName empty.
    std::memset(&data, 0, sizeof(data));
    data.dwFileAttributes = GetEntryAttributes(host, status, isLink);
    data.ftCreationTime = GetCreationTime(host, status);
    data.ftLastAccessTime = ToFileTime(status.st_atim);
    data.ftLastWriteTime = ToFileTime(status.st_mtim);
    const uint64_t size = S_ISDIR(status.st_mode) ? 0 : static_cast<uint64_t>(status.st_size);
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size);
    std::memcpy(data.cFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    return true;
}

std::string Join(const std::string& folder, const std::string& name) {
    // The root already ends in a slash, so adding another would give "//name".
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// "." and ".." first, then by the case-folded name, then byte order.
bool ListedBefore(const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
    // The lengths 2 and 3 include the terminator, so ".git" does not pass for "." nor "..x" for
    // "..".
    auto rank = [](const WCHAR* name) {
        return std::char_traits<WCHAR>::compare(name, u".", 2) == 0    ? 0
               : std::char_traits<WCHAR>::compare(name, u"..", 3) == 0 ? 1
                                                                       : 2;
    };
    if (rank(a.cFileName) != rank(b.cFileName))
        return rank(a.cFileName) < rank(b.cFileName);
    WideString left(a.cFileName), right(b.cFileName);
    WideString foldedLeft = left, foldedRight = right;
    std::transform(foldedLeft.begin(), foldedLeft.end(), foldedLeft.begin(), Lower);
    std::transform(foldedRight.begin(), foldedRight.end(), foldedRight.begin(), Lower);
    // Names equal but for case still get a fixed order: "A" comes before "a".
    return foldedLeft != foldedRight ? foldedLeft < foldedRight : left < right;
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    if (!pattern || !data)
        return Fail(ERROR_INVALID_PARAMETER);
    const WideString text(pattern);
    // A colon splits as well: "C:*.txt" gives the folder "C:" and the name "*.txt".
    const size_t split = text.find_last_of(u"\\/:");
    const WideString folderText = split == WideString::npos ? WideString(u".") : text.substr(0, split + 1);
    const WideString name = PatternOf(split == WideString::npos ? text : text.substr(split + 1));
    // Tested before the empty name, so that an empty or all-blank pattern reports the path and not
    // the file as missing.
    if (text.find_first_not_of(u' ') == WideString::npos)
        return Fail(ERROR_PATH_NOT_FOUND);
    // Reached for instance by a pattern that ends with a separator.
    if (name.empty())
        return Fail(ERROR_FILE_NOT_FOUND);

    // The folder is resolved on its own so that a missing folder and a missing name give different
    // errors.
    const HostPath folder = ResolvePath(folderText.c_str());
    if (folder.error || !folder.exists)
        return Fail(folder.error ? folder.error : ERROR_PATH_NOT_FOUND);
    if (!S_ISDIR(folder.status.st_mode))
        return Fail(ERROR_DIRECTORY);

    auto object = std::make_shared<FindObject>();
    WIN32_FIND_DATAW entry;
    const WideString dos = DosPattern(name);
    auto matches = [&](const WideString& entryName) { return Match(dos.c_str(), entryName.c_str()); };
    if (!HasWildcards(name)) {
        // A name that folds away ("...") leaves the folder with a separator: no name to find.
        const HostPath single = ResolvePath(text.c_str());
        // The name reported is the last part of the resolved host path, not the caller's text.
        if (!single.error && single.exists && !single.isRoot && single.full.back() != u'\\' &&
            Describe(single.host, ToWide(single.host.substr(single.host.rfind('/') + 1)), entry))
            object->entries.push_back(entry);
    } else {
        if (!folder.isRoot) {
            if (matches(u".") && Describe(folder.host, u".", entry))
                object->entries.push_back(entry);
            if (matches(u"..") && Describe(Join(folder.host, ".."), u"..", entry))
                object->entries.push_back(entry);
        }
        if (DIR* dir = opendir(folder.host.c_str())) {
            while (dirent* found = readdir(dir)) {
                // Both were handled above, and a drive's root must not show them at all.
                if (std::strcmp(found->d_name, ".") == 0 || std::strcmp(found->d_name, "..") == 0)
                    continue;
                const WideString entryName = ToWide(found->d_name);
                if (matches(entryName) && Describe(Join(folder.host, found->d_name), entryName, entry))
                    object->entries.push_back(entry);
            }
            closedir(dir);
        }
    }
    if (object->entries.empty())
        return Fail(ERROR_FILE_NOT_FOUND);
    // readdir promises no order, so sorting has to come before the first entry is handed out.
    std::sort(object->entries.begin(), object->entries.end(), ListedBefore);
    *data = object->entries[0];
    object->next = 1;
    return CreateHandle(std::move(object));
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data) {
    std::shared_ptr<FindObject> object = ReferenceHandleAs<FindObject>(find);
    if (!object)
        return FALSE;
    // The index stays put here, so further calls keep failing the same way.
    if (object->next >= object->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    if (data)
        *data = object->entries[object->next];
    // Moves on even when data is null; that entry is then skipped.
    ++object->next;
    return TRUE;
}

BOOL FindClose(HANDLE find) {
    // Confirms that the handle is a search, so a handle of another kind is not closed by mistake.
    if (!ReferenceHandleAs<FindObject>(find))
        return FALSE;
    return CloseAnyHandle(find);
}
