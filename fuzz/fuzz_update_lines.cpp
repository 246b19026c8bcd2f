// Arbitrary bytes as the lines of an update check's reply: each line as an update text, and the
// local path of every accepted one through the check that keeps it inside the game folder.
#include <string>

#include "Update/UpdateCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        UpdateRecord record;
        if (Launcher::ParseUpdateText(text.substr(start, end - start), record))
            (void)Launcher::IsPathInsideFolder(record.localPath);
        start = end + 1;
    }
    return 0;
}
