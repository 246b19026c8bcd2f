/*
 * Turns file contents and folder listings into strings that compare directly; a file that cannot
 * be opened reads the same as an empty one.
 */
#include "Support/FolderTree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace TestSupport {

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string ReadGolden(const std::string& name) {
    const char* data = getenv("HX_TEST_DATA");
    return data ? ReadWholeFile(std::string(data) + "/" + name) : std::string();
}

std::string FolderTree(const std::string& folder) {
    namespace fs = std::filesystem;
    // Directory iteration has no specified order, so the set does the sorting.
    std::set<std::string> lines;
    std::error_code error;
    // With the error_code overloads a missing folder ends the loop at once instead of throwing. A
    // folder "a" holding "b.txt" gives "a/" and "a/b.txt".
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it); it.increment(error))
        lines.insert(fs::relative(it->path(), folder).string() + (it->is_directory() ? "/" : ""));
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

}  // namespace TestSupport
