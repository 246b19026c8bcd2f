#pragma once
// A cursor over text already in memory, giving lines and whitespace-separated tokens. The reader
// never copies, changes or frees the text: the caller keeps it alive while reading.
#include <cstdint>
#include <string>

#include "Services/InstallerStatus.h"

class TextLineReader {
public:
    InstallerStatus SetBuffer(const char* data, uint32_t size);

    bool AtEnd() const { return m_position >= m_size; }
    // The next line without its terminator (CR LF, CR or LF); empty at the end.
    std::string ReadLine();
    // The bytes up to a NUL or ASCII whitespace; the blanks after it are skipped, a line end is not.
    std::string ReadToken();
    // Skips spaces, tabs and NUL bytes.
    void SkipWhitespace();

    uint32_t GetPosition() const { return m_position; }

private:
    const char* m_data = nullptr;
    uint32_t m_size = 0;
    uint32_t m_position = 0;
};
