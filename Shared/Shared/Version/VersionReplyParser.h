#pragma once
// The patch server's answer to the version report: XML whose `record` elements name a program and
// a component (attributes `program`, then `component`) and carry a text for it. Each reply record
// is matched to one reported component record, and its text collected.
#include <map>
#include <string>
#include <vector>

#include "Shared/Version/ComponentVersion.h"

class VersionReplyParser {
public:
    typedef std::map<Version::ComponentRecord, std::string, Version::ComponentRecord::Order> Results;

    void Init(const std::vector<Version::ComponentRecord>& reported);
    // True when the reply is well-formed XML; what was matched before an error stays.
    bool Parse(const std::string& reply);
    void TakeResults(Results& out) const { out = m_results; }

    static void OnStartElement(void* data, const char* name, const char** attributes);
    static void OnEndElement(void* data, const char* name);
    static void OnCharacterData(void* data, const char* text, int length);
    bool OnRecordAttribute(const char* name, const char* value);
    bool SetCurrentText(const std::string& text);

private:
    std::string m_program;
    std::string* m_current = nullptr;
    std::vector<Version::ComponentRecord> m_pending;
    Results m_results;
};
