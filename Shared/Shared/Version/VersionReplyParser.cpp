/*
 * Feeds a whole reply to expat and collects the text of each record that matches a reported
 * component. Init has to come first: it sets the list of pending records, from which each match
 * removes one. The attribute handler points m_current at the matched result, the text handler
 * writes through it, and the end of the record clears it.
 */
#include "Shared/Version/VersionReplyParser.h"

#include <expat.h>

#include <cstring>

void VersionReplyParser::Init(const std::vector<Version::ComponentRecord>& reported) {
    m_program.clear();
    m_current = nullptr;
    m_pending = reported;
    m_results.clear();
}

bool VersionReplyParser::Parse(const std::string& reply) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser)
        return false;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &OnStartElement, &OnEndElement);
    XML_SetCharacterDataHandler(parser, &OnCharacterData);
    bool parsed = false;
    // The size plus one, for the terminator copied along, must still fit the int that expat takes.
    if (reply.size() < static_cast<size_t>(INT32_MAX)) {
        void* buffer = XML_GetBuffer(parser, static_cast<int>(reply.size() + 1));
        if (buffer) {
            std::memcpy(buffer, reply.c_str(), reply.size() + 1);
            m_program.clear();
            m_current = nullptr;
            parsed = XML_ParseBuffer(parser, static_cast<int>(reply.size()), 1) == XML_STATUS_OK;
        }
    }
    XML_ParserFree(parser);
    m_current = nullptr;
    return parsed;
}

void VersionReplyParser::OnStartElement(void* data, const char* name, const char** attributes) {
    VersionReplyParser* parser = static_cast<VersionReplyParser*>(data);
    if (std::strcmp(name, "record") != 0)
        return;
    for (size_t i = 0; attributes[i] && attributes[i + 1]; i += 2)
        (void)parser->OnRecordAttribute(attributes[i], attributes[i + 1]);  // an unknown attribute is no error
}

void VersionReplyParser::OnEndElement(void* data, const char* name) {
    VersionReplyParser* parser = static_cast<VersionReplyParser*>(data);
    if (std::strcmp(name, "record") == 0) {
        parser->m_program.clear();
        parser->m_current = nullptr;
    }
}

void VersionReplyParser::OnCharacterData(void* data, const char* text, int length) {
    if (!text || length <= 0 || text[0] == '\r' || text[0] == '\n')
        return;
    (void)static_cast<VersionReplyParser*>(data)->SetCurrentText(std::string(text, static_cast<size_t>(length)));
}

bool VersionReplyParser::OnRecordAttribute(const char* name, const char* value) {
    if (std::strcmp(name, "program") == 0) {
        m_program = value;
        return true;
    }
    if (std::strcmp(name, "component") != 0 || m_program.empty())
        return false;
    // Compared as an integer code, so the text goes through the same conversion as the reported
    // product.
    const uint32_t program = Version::CodeToInt(Version::StringToCode(m_program.c_str()));
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (Version::CodeToInt(it->GetProduct()) != program || !Version::CodeEqualsText(it->GetComponent(), value))
            continue;
        // Addresses of map entries stay valid when others are added, so m_current can point into
        // m_results.
        auto entry = m_results.emplace(*it, std::string()).first;
        m_current = &entry->second;
        // Each reported record is matched once; a repeated reply record finds nothing pending and
        // its text is ignored.
        m_pending.erase(it);
        return true;
    }
    return true;
}

bool VersionReplyParser::SetCurrentText(const std::string& text) {
    if (!m_current)
        return false;
    *m_current = text;
    return true;
}
