/*
 * Reads text as lines or tokens by moving one offset through the caller's memory. ReadToken stops
 * at a line end without passing it, so a caller must use ReadLine to reach the next line.
 */
#include "Services/TextLineReader.h"

namespace {

bool IsBlank(char c) {
    return c == 0 || c == ' ' || c == '\t';
}
bool EndsToken(char c) {
    return c == 0 || c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

InstallerStatus TextLineReader::SetBuffer(const char* data, uint32_t size) {
    m_data = data;
    // A null pointer forces size 0, so AtEnd holds at once and no loop reads the data.
    m_size = data ? size : 0;
    m_position = 0;
    return InstallerStatus();
}

void TextLineReader::SkipWhitespace() {
    while (m_position < m_size && IsBlank(m_data[m_position])) {
        ++m_position;
    }
}

std::string TextLineReader::ReadToken() {
    if (!m_data) {
        return std::string();
    }
    uint32_t start = m_position;
    while (m_position < m_size && !EndsToken(m_data[m_position])) {
        ++m_position;
    }
    std::string token(m_data + start, m_position - start);
    SkipWhitespace();
    return token;
}

std::string TextLineReader::ReadLine() {
    if (!m_data) {
        return std::string();
    }
    uint32_t start = m_position;
    while (m_position < m_size && m_data[m_position] != '\r' && m_data[m_position] != '\n') {
        ++m_position;
    }
    std::string line(m_data + start, m_position - start);
    uint32_t remaining = m_size - m_position;
    // CR LF is taken as one terminator; otherwise its LF would yield an extra empty line.
    if (remaining >= 2 && m_data[m_position] == '\r' && m_data[m_position + 1] == '\n') {
        m_position += 2;
    } else if (remaining >= 1) {
        ++m_position;
    }
    return line;
}
