#pragma once
// Finding a folder's entry by a name that may differ from it in ASCII case, as Windows finds
// names. A folder gets an index of its folded names the first time a name is missed in it, so
// that a folder asked about again and again (an install's destination) is read once; the index
// follows every change of the folder's entries, by this process or any other, through the
// kernel's change notifications, so it is never stale. The few most recently used folders keep
// theirs; folders the notifications cannot watch, and overflowed notifications, fall back to
// reading the folder. Safe from any thread; a forked child starts with no index of its own.
#include <sys/stat.h>

#include <string>
#include <string_view>

namespace Platform {

// The entry of the host folder spelled like name but for ASCII case (the first in byte order when
// there are several); empty when there is none or the folder cannot be read.
std::string FindNameNoCase(const std::string& folder, const std::string& name);
// The same for a caller that has just stat'ed the folder (status: what that found).
std::string FindNameNoCase(const std::string& folder, const struct stat& status, std::string_view name);

// Drops every folder's index; from then on a folder is indexed again only once names are missed
// in it often. For a process whose work left asks few names: the kernel tears the watches down in
// the background, where a process that ends while it holds them waits for that (about 15 ms).
void ReleaseFolderIndexes();

}  // namespace Platform
