#pragma once
// A session's network record: the firewall rules its runs open and what they looked like before,
// so that the end of a run puts every rule back as it was. The state before is taken once per
// run, at the first change; the second set-up call of a run (after listening) must not take the
// session's own changes for it.
#include <cstdint>
#include <string>

#include "Glue/DownloadSession.h"

class CNetworkConfig : public SessionNetwork {
public:
    using MessageCallback = void (*)(const char* text, void* context);

    // The program rule is added only when authoriseProgram is set; otherwise only the port opens.
    CNetworkConfig(MessageCallback callback, void* context, bool authoriseProgram);

    void SetupFirewall(uint32_t port, uint32_t phase) override;
    void RestoreFirewall() override;
    void ReportMessage(const char* text);

private:
    void Report(const char* text) { ReportMessage(text); }
    void ReportResult(bool ok, const char* errorPrefix, const char* message);

    MessageCallback m_callback;
    void* m_context;
    bool m_authoriseProgram;

    uint8_t m_firewallPresent = 0;
    uint8_t m_upnpServiceWasEnabled = 0;
    uint8_t m_portRuleExisted = 0;
    uint8_t m_portRuleWasEnabled = 0;
    uint8_t m_programRuleExisted = 0;
    uint8_t m_programRuleWasEnabled = 0;
    uint32_t m_firewallPort = 0;
    // Which of the three states before are taken for this run.
    bool m_serviceRecorded = false;
    bool m_portRecorded = false;
    bool m_programRecorded = false;
};
