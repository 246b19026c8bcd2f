#pragma once
// The installer's command line: one table of string options, parsed once per process. Each
// value is kept by the option's name (GetOptionString); "patchlist" may repeat and every value is
// collected in order. An option the table does not list, or one whose value is malformed, is an
// error: the install must not start with half of what the caller asked for.
#include <string>
#include <vector>

namespace CommandLine {

struct Option {
    const char* name;
    int slot;
};
// The option table, in table order.
const std::vector<Option>& GetOptionTable();

// Parses the arguments after the program name. On success the values are stored with
// SetOptionString (an option given without a value stores "1") and the patch list is filled; on
// failure error names the argument or option and nothing is stored but a usable "errors" value,
// so that the refusal reaches the message log asked for. An option that names a file or folder
// needs a value, "destination" an absolute one; "hiddenProcessing" and "hiddenPort" need numbers.
// The "locale" value read, else the user's locale, chooses the start-up texts' language
// (StartUpTexts), in which error is told.
bool Parse(int argc, const char* const* argv, std::string& error);

// The options one a line, as a refused command line lists them, in the start-up texts' language.
std::string Usage();

const std::vector<std::string>& GetPatchList();
// Forgets every stored value and the patch list.
void Clear();

}  // namespace CommandLine
