/*
 * Gathers text in m_buffer and passes it to Overwrite in one piece. Both closes run through
 * Finish, which flushes while the handle is still open and merges the kept failure with the status
 * of the base class's close.
 */
#include "ScriptEngine/LineWriter.h"

InstallerStatus LineWriter::OpenForAppend(const char* path) {
    InstallerStatus status = Open(path);
    if (!status.IsFailure()) {
        (void)KFileSetFilePointer(GetHandle(), 0, nullptr, 2);  // the new position; the end cannot fail
    }
    return status;
}

InstallerStatus LineWriter::Write(const std::string& text) {
    m_buffer += text;
    // With 4000 bytes held, 100 more make 4100, and all 4100 go out in one call.
    return m_buffer.size() >= kFlushSize ? Flush() : InstallerStatus();
}

InstallerStatus LineWriter::WriteLine(const std::string& text) {
    return Write(text + "\r\n");
}

InstallerStatus LineWriter::Flush() {
    if (!IsOpen() || m_buffer.empty()) {
        return InstallerStatus();
    }
    InstallerStatus status = Overwrite(uint32_t(m_buffer.size()), m_buffer.data());
    m_buffer.clear();
    // The first failure is kept; a later one does not replace it.
    if (status.IsFailure() && !m_lostWrite.IsFailure()) {
        m_lostWrite = status;
    }
    return status;
}

InstallerStatus LineWriter::Close() {
    return Finish(true);
}

InstallerStatus LineWriter::CloseUnflushed() {
    return Finish(false);
}

InstallerStatus LineWriter::Finish(bool flush) {
    InstallerStatus status = Flush();
    if (!status.IsFailure()) {
        status = m_lostWrite;
    }
    m_lostWrite = InstallerStatus();
    return status.Merge(flush ? InstallerFile::Close() : InstallerFile::CloseUnflushed());
}
