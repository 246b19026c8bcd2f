#pragma once
// Windows Firewall through its COM objects: the UPnP framework service, the globally open ports
// and the authorised programs of the current profile. Each operation connects when needed; the
// caller disconnects. A failure leaves its text, with the HRESULT, in Message().
#include <cstdint>
#include <string>

#include "Platform/Net/Firewall.h"

class WindowsFirewall {
public:
    WindowsFirewall() = default;
    ~WindowsFirewall() { Disconnect(); }
    WindowsFirewall(const WindowsFirewall&) = delete;
    WindowsFirewall& operator=(const WindowsFirewall&) = delete;

    void Reset();
    void Disconnect();
    bool ConnectToFirewall();
    bool SetServiceEnabled(uint8_t& wasEnabled, bool enable);
    // With enable 0 a rule is removed unless it existed before the first call.
    bool EnableFirewallPort(uint8_t& existed, uint8_t& wasEnabled, uint32_t port, NET_FW_IP_PROTOCOL protocol,
                            const std::string& name, bool enable);
    bool EnableFirewallProgram(uint8_t& existed, uint8_t& wasEnabled, const std::string& imagePath,
                               const std::string& name, bool enable);
    const char* Message() const { return m_message; }

private:
    bool Connected() const { return m_manager != nullptr; }
    bool Fail(const char* format, HRESULT result);
    bool CheckOn();
    template <class Rule>
    bool SyncRule(Rule* rule, uint8_t& wasEnabled, bool enable, const char* getFailure, const char* putFailure);

    char m_message[256] = {};
    INetFwMgr* m_manager = nullptr;
    INetFwPolicy* m_policy = nullptr;
    INetFwProfile* m_profile = nullptr;
    INetFwServices* m_services = nullptr;
    INetFwAuthorizedApplications* m_applications = nullptr;
    INetFwOpenPorts* m_ports = nullptr;
};
