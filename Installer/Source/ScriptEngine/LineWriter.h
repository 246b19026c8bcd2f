#pragma once
// Text files written through a 4096-byte buffer: bytes reach the file only when 4096 or more are
// buffered, and at Flush and Close. A failed flush still empties the buffer, so failed bytes are
// never written twice; its status says they are lost, and Close reports it again, so a file with
// a hole never closes as a success.
#include <string>

#include "ScriptEngine/InstallerFile.h"

class LineWriter : public InstallerFile {
public:
    static constexpr size_t kFlushSize = 4096;

    LineWriter() { m_buffer.reserve(kFlushSize); }
    ~LineWriter() { (void)Close(); }  // callers that care close first and read the status
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // An existing file, written after its last byte; a missing file fails (Open's text).
    InstallerStatus OpenForAppend(const char* path);
    // Any bytes; flushes once 4096 or more are buffered.
    InstallerStatus Write(const std::string& text);
    // The text and CR LF.
    InstallerStatus WriteLine(const std::string& text);
    // Nothing while the file is closed or the buffer empty.
    InstallerStatus Flush();
    // Flush, then close; the more severe status, the close's on a tie. A flush that failed since
    // the file was opened fails the close too.
    InstallerStatus Close();
    // The same, without asking the system to put the bytes on the disk first: for logs that
    // nothing reads after a power loss.
    InstallerStatus CloseUnflushed();

private:
    InstallerStatus Finish(bool flush);

    std::string m_buffer;
    InstallerStatus m_lostWrite;
};
