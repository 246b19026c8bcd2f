#pragma once
// What the install tests compare: a whole file, a golden file of tests/data, a folder's tree.
#include <string>

namespace TestSupport {

std::string ReadWholeFile(const std::string& path);  // empty when it cannot be read
// The file under HX_TEST_DATA (empty without it).
std::string ReadGolden(const std::string& name);
// One line per object below the folder, sorted, folders with a trailing '/'; empty for a
// missing folder.
std::string FolderTree(const std::string& folder);

}  // namespace TestSupport
