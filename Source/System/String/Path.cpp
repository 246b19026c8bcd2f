// Paths with either separator: a path's style is the first separator in it.
#include <cstring>

#include "System/String/String.h"

namespace String {
namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// Stops right after copying the source's terminator. Only a source that runs on for n bytes or
// more reaches the last line, which overwrites the last copied byte: "a\b/c" with n = 4 and '/' is
// first copied as "a/b/" and ends as "a/b". A null source gives an empty text.
void CopyConvertingSeparators(char* destination, const char* source, size_t n, char separator) {
    if (!destination || n == 0)
        return;
    if (!source) {
        destination[0] = 0;
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const char c = source[i];
        destination[i] = IsSeparator(c) ? separator : c;
        if (!c)
            return;
    }
    destination[n - 1] = 0;
}

}  // namespace

// The search returns null for a null path too, so null and a path without separators both give a
// backslash.
char GetSeparator(const char* path) {
    const char* first = FindFirstSeparator(path, kUnbounded);
    return first ? *first : '\\';
}

void CopyForwardSlashPathN(char* destination, const char* source, size_t n) {
    CopyConvertingSeparators(destination, source, n, '/');
}

void CopyBackslashPathN(char* destination, const char* source, size_t n) {
    CopyConvertingSeparators(destination, source, n, '\\');
}

char* MakeForwardSlashPath(const char* source, char* destination, size_t capacity) {
    CopyForwardSlashPathN(destination, source, capacity);
    return destination;
}

char* MakeBackslashPath(const char* source, char* destination, size_t capacity) {
    CopyBackslashPathN(destination, source, capacity);
    return destination;
}

// Each byte is read before the same index is written, which is what lets destination and source be
// one buffer. The first separator met sets the kind for the rest: "a/b\c" becomes "a/b/c". A null
// source gives an empty text.
char* NormalizeSeparators(char* destination, const char* source, size_t n) {
    if (!destination || n < 1)
        return nullptr;
    size_t i = 0;
    if (source) {
        char separator = 0;
        // n is at least 1 here, so n - 1 cannot wrap, and it keeps one byte free for the
        // terminator.
        for (; i < n - 1 && source[i]; ++i) {
            char c = source[i];
            if (IsSeparator(c)) {
                if (!separator)
                    separator = c;
                c = separator;
            }
            destination[i] = c;
        }
    }
    destination[i] = 0;
    return destination;
}

void AddTrailingSeparator(char* path, size_t capacity, char separator) {
    if (!path || capacity < 2)
        return;
    size_t length = strnlen(path, capacity);
    // No terminator within the capacity: cut the text here, because GetSeparator below searches
    // without a bound.
    if (length == capacity) {
        length = capacity - 1;
        path[length] = 0;
    }
    if (!separator)
        separator = GetSeparator(path);
    if (length > 0 && IsSeparator(path[length - 1])) {
        path[length - 1] = separator;
        return;
    }
    // With capacity 4, "abc" has no free byte for a separator, so the position moves back to 2 and
    // the result is "ab" plus the separator.
    if (length + 1 >= capacity)
        length = capacity - 2;
    path[length] = separator;
    path[length + 1] = 0;
}

const char* FindFilename(const char* path) {
    if (!path)
        return "";
    const char* last = FindLastSeparator(path, kUnbounded);
    return last ? last + 1 : path;
}

// Searching the file name alone keeps a dot in a directory from counting: "a.b/c" has no extension
// and gives a pointer to the terminator.
const char* FindExtension(const char* path) {
    if (!path)
        return "";
    const char* name = FindFilename(path);
    const char* dot = FindLastChar(name, '.', kUnbounded);
    return dot ? dot + 1 : name + std::strlen(name);
}

void SplitPath(const char* path, char* directory, size_t directoryCapacity, char* name, size_t nameCapacity) {
    const char* last = FindLastSeparator(path, kUnbounded);
    // Counts the separator itself: for "a/b.txt" it is 2, giving "a/" and "b.txt". The name starts
    // after this full length even when the directory output is cut to its capacity.
    const size_t directoryLength = last ? size_t(last - path) + 1 : 0;
    if (directory && directoryCapacity > 0) {
        const size_t count = directoryLength < directoryCapacity ? directoryLength : directoryCapacity - 1;
        std::memmove(directory, path ? path : "", count);
        directory[count] = 0;
    }
    Copy(name, path ? path + directoryLength : nullptr, nameCapacity);
}

char* JoinPath(char* destination, size_t capacity, const char* first, const char* second) {
    if (!destination || capacity == 0)
        return destination;
    Copy(destination, first, capacity);
    // AddTrailingSeparator would turn an empty text into a lone separator, so an empty first part
    // is skipped and the result stays relative.
    if (destination[0])
        AddTrailingSeparator(destination, capacity, 0);
    if (second) {
        while (IsSeparator(*second))
            ++second;
        Append(destination, second, capacity);
    }
    // The style is settled last, once the whole text is there: "a" and "b/c" are first joined as
    // "a\b/c", then become "a\b\c".
    return NormalizeSeparators(destination, destination, capacity);
}

std::string JoinPathToString(const std::string& first, const std::string& second) {
    // A result longer than MAX_PATH bytes is cut to fit this buffer.
    char joined[MAX_PATH + 1];
    JoinPath(joined, sizeof(joined), first.c_str(), second.c_str());
    return joined;
}

}  // namespace String
