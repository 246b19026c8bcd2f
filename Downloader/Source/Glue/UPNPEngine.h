#pragma once
// Port mapping through the Windows UPnP NAT objects (UPnPNAT, UPnPDeviceFinder). Init makes the
// NAT object; every other operation takes the gateway's mapping collection anew. A failure leaves
// its text, with the HRESULT, in Message().
#include <cstdint>
#include <string>

#include "Platform/Net/UpnpNat.h"

class UPNPEngine {
public:
    UPNPEngine() = default;
    ~UPNPEngine();
    UPNPEngine(const UPNPEngine&) = delete;
    UPNPEngine& operator=(const UPNPEngine&) = delete;

    bool Init();
    // The first Internet gateway's texts; false when there is none.
    bool GetUPNPDeviceInfo(std::string& manufacturer, std::string& model, std::string& modelNumber, std::string& url);
    // Whether the gateway maps the external port for the protocol, and whether it is enabled.
    bool HasUPNPDevice(uint32_t port, bool udp, uint8_t& existed, uint8_t& enabled, uint8_t& deviceFound);
    // Enables a mapping that existed disabled, adds one that did not exist, leaves an enabled one.
    bool AddPortForward(uint32_t externalPort, uint32_t internalPort, const std::string& internalClient, bool udp,
                        const std::string& description, uint8_t existed, uint8_t enabled);
    // Undoes AddPortForward: an earlier mapping gets its enabled state back, an added one goes.
    bool RemovePortForward(uint32_t port, bool udp, uint8_t existed, uint8_t enabled);
    const char* Message() const { return m_message; }

private:
    bool Fail(const char* format, HRESULT result);
    // The gateway's mappings; null (and a message) when there are none to be had.
    IStaticPortMappingCollection* Mappings(const char* failure);

    IUPnPNAT* m_nat = nullptr;
    char m_message[256] = {};
};
