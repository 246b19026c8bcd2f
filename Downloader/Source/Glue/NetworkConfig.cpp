#include "Glue/NetworkConfig.h"

#include <cstdio>

#include "Glue/WindowsFirewall.h"
#include "Platform/Path.h"
#include "Platform/Process.h"

namespace {

constexpr const char* kProgramRuleName = "Halvorix Downloader";

std::string RunningProgram() {
    OLECHAR path[1024] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, 1024);
    return Platform::ToUtf8(Platform::WideString(path, length));
}

// The state a call reports is kept only when none is kept yet for this run.
void Keep(bool recorded, uint8_t& target, uint8_t value) {
    if (!recorded)
        target = value;
}

}  // namespace

CNetworkConfig::CNetworkConfig(MessageCallback callback, void* context, bool authoriseProgram)
    : m_callback(callback), m_context(context), m_authoriseProgram(authoriseProgram) {}

void CNetworkConfig::ReportMessage(const char* text) {
    if (m_callback)
        m_callback(text, m_context);
}

void CNetworkConfig::ReportResult(bool ok, const char* errorPrefix, const char* message) {
    if (ok) {
        Report("Success!");
        return;
    }
    Report((std::string(errorPrefix) + message).c_str());
}

void CNetworkConfig::SetupFirewall(uint32_t port, uint32_t phase) {
    WindowsFirewall firewall;
    Report("Creating Firewall interface");
    firewall.Reset();
    if (!firewall.ConnectToFirewall()) {
        Report("Microsoft firewall not present or turned off (disabled).");
        firewall.Disconnect();
        return;
    }
    Report("Success!");
    m_firewallPresent = 1;
    if (phase > 1) {
        firewall.Disconnect();
        return;
    }
    char text[256];
    if (phase == 1) {
        std::snprintf(text, sizeof text, "Creating Microsoft Firewall Rule: Halvorix Downloader: %u", port);
        Report(text);
        std::snprintf(text, sizeof text, "Halvorix Downloader: %u", port);
        uint8_t existed = 0;
        uint8_t wasEnabled = 0;
        const bool ok = firewall.EnableFirewallPort(existed, wasEnabled, port, NET_FW_IP_PROTOCOL_TCP, text, true);
        if (ok && !(m_portRecorded && m_firewallPort == port)) {
            m_portRuleExisted = existed;
            m_portRuleWasEnabled = wasEnabled;
            m_portRecorded = true;
            m_firewallPort = port;
        }
        ReportResult(ok, "Error - ", firewall.Message());
    }
    Report("Enabling Microsoft Firewall UPnP Framework");
    uint8_t serviceWasEnabled = 0;
    const bool serviceOk = firewall.SetServiceEnabled(serviceWasEnabled, true);
    if (serviceOk) {
        Keep(m_serviceRecorded, m_upnpServiceWasEnabled, serviceWasEnabled);
        m_serviceRecorded = true;
    }
    ReportResult(serviceOk, "Error - ", firewall.Message());
    if (m_authoriseProgram) {
        Report("Enabling Halvorix Downloader on Windows Firewall");
        uint8_t existed = 0;
        uint8_t wasEnabled = 0;
        const bool ok = firewall.EnableFirewallProgram(existed, wasEnabled, RunningProgram(), kProgramRuleName, true);
        if (ok && !m_programRecorded) {
            m_programRuleExisted = existed;
            m_programRuleWasEnabled = wasEnabled;
            m_programRecorded = true;
        }
        ReportResult(ok, "Error - ", firewall.Message());
    }
    firewall.Disconnect();
}

void CNetworkConfig::RestoreFirewall() {
    if (!m_firewallPresent)
        return;
    WindowsFirewall firewall;
    firewall.Reset();
    char text[256];
    if (m_serviceRecorded) {
        std::snprintf(text, sizeof text, "Restoring UPnP value to %s under Windows Firewall",
                      m_upnpServiceWasEnabled ? "true" : "false");
        Report(text);
        uint8_t ignored = 0;
        ReportResult(firewall.SetServiceEnabled(ignored, m_upnpServiceWasEnabled != 0), "Error -- ",
                     firewall.Message());
    }
    if (m_portRecorded) {
        std::snprintf(text, sizeof text, "Removing port %u from Windows Firewall", m_firewallPort);
        Report(text);
        uint8_t existed = m_portRuleExisted;
        uint8_t ignored = 0;
        ReportResult(firewall.EnableFirewallPort(existed, ignored, m_firewallPort, NET_FW_IP_PROTOCOL_TCP, "",
                                                 m_portRuleWasEnabled != 0),
                     "Error -- ", firewall.Message());
    }
    if (m_programRecorded) {
        Report("Disabling Halvorix Downloader for Windows Firewall");
        uint8_t existed = m_programRuleExisted;
        uint8_t ignored = 0;
        ReportResult(
            firewall.EnableFirewallProgram(existed, ignored, RunningProgram(), "", m_programRuleWasEnabled != 0),
            "Error -- ", firewall.Message());
    }
    firewall.Disconnect();
    // The next run takes the state before anew.
    m_serviceRecorded = m_portRecorded = m_programRecorded = false;
}
