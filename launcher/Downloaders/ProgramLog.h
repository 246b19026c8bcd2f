#pragma once
// The downloader programs' log: each line to the standard error stream and, once a folder is
// set, to "Logs/<program>.log" in it.
#include <string>

namespace ProgramLog {

void SetFile(const std::string& folder, const std::string& program);
void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ProgramLog
