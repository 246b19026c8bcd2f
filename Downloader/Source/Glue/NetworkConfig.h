#pragma once
// A session's network record: the firewall rules its runs open, the port mapping they make on the
// Internet gateway, and what both looked like before, so that the end of a run puts every rule
// and mapping back as it was. The state before is taken once per run, at the first change; the
// second set-up call of a run (after listening) must not take the session's own changes for it.
// A run that restarts its engine may listen on another port: each port keeps its own state before.
//
// The port mapping runs on the session's port-mapping thread and its shutdown on the session
// thread; the mapping lock keeps the two apart, so a shutdown waits for a mapping still under way.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Glue/DownloadSession.h"
#include "Glue/UpnpLibraryClient.h"

class CNetworkConfig : public SessionNetwork {
public:
    using MessageCallback = void (*)(const char* text, void* context);

    // The program rule is added only when authoriseProgram is set; otherwise only the port opens.
    CNetworkConfig(MessageCallback callback, void* context, bool authoriseProgram);

    void SetupFirewall(uint32_t port, uint32_t phase) override;
    void RestoreFirewall() override;
    // Mode 1 maps through the Windows UPnP objects only, 2 through the UPnP library only, any
    // other mode tries the library first.
    void SetupPortMapping(const std::string& localAddress, int32_t port, uint32_t mode,
                          const std::atomic<uint8_t>& cancel) override;
    // Puts the gateway's entry for the port back as it was before the mapping.
    void ShutdownPortMapping() override;
    bool Mapped() const override;
    int32_t MappedThrough() const override;
    std::string ModelName() const override;
    void ReportMessage(const char* text);

private:
    // A port rule's state before the run first opened that port.
    struct PortRule {
        uint32_t port;
        uint8_t existed;
        uint8_t wasEnabled;
    };

    void Report(const char* text) { ReportMessage(text); }
    void ReportResult(bool ok, const char* errorPrefix, const char* message);
    bool SetupPortMappingWithLibrary(const std::atomic<uint8_t>& cancel);
    void MapThroughWindows();

    MessageCallback m_callback;
    void* m_context;
    bool m_authoriseProgram;

    uint8_t m_firewallPresent = 0;
    uint8_t m_upnpServiceWasEnabled = 0;
    uint8_t m_programRuleExisted = 0;
    uint8_t m_programRuleWasEnabled = 0;
    std::vector<PortRule> m_portRules;  // in the order the run opened the ports
    // Which of the other two states before are taken for this run.
    bool m_serviceRecorded = false;
    bool m_programRecorded = false;

    mutable std::mutex m_mappingLock;
    UpnpLibraryClient m_library;
    UpnpLibraryClient::DeviceTexts m_device;
    UpnpLibraryClient::Entry m_entryBefore;  // the gateway's entry before the mapping
    uint8_t m_mappingExisted = 0;
    uint8_t m_mappingWasEnabled = 0;
    uint8_t m_deviceFound = 0;
    uint8_t m_mapped = 0;
    uint8_t m_addAsked = 0;  // the library was asked to add the mapping in this run
    uint8_t m_mappedThroughWindows = 0;
    uint32_t m_mappingPort = 0;
    std::string m_localAddress;
    uint32_t m_upnpMode = 10;
    uint32_t m_mappingMethod = 0;  // 0 none, 1 Windows UPnP objects, 2 UPnP library
};
