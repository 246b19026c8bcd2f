/*
 * Opens the firewall and maps the listening port on the gateway for a download run, then undoes
 * both. Each set-up step records the state it found: SetupFirewall fills the port, service and
 * program records that RestoreFirewall reads, and SetupPortMapping fills the mapping flags that
 * ShutdownPortMapping reads. A mapping is made through the UPnP library or the Windows UPnP
 * objects, and m_mappingMethod remembers which, since the undo must go the same way. Progress and
 * outcome reach the message callback as text. Only the mapping state is under a lock, so the
 * firewall calls must not overlap each other.
 */
#include "Glue/NetworkConfig.h"

#include <algorithm>
#include <cstdio>

#include "Glue/UPNPEngine.h"
#include "Glue/WindowsFirewall.h"
#include "Platform/File/Path.h"
#include "Platform/Process/Process.h"

namespace {

constexpr const char* kProgramRuleName = "Halvorix Downloader";
constexpr const char* kMappingName = "Halvorix Downloader";

// The shutdown's exchanges are never abandoned: a mapping left behind would outlive the session.
const std::atomic<uint8_t> kNeverCancelled{0};

std::string RunningProgram() {
    OLECHAR path[1024] = {};
    // The returned count leaves out the terminator and sets the length of the string below; on
    // failure it is 0, which gives an empty path.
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

// Without a callback messages are dropped. During mapping and its shutdown the callback runs with
// m_mappingLock held, and std::mutex is not recursive, so it must not call Mapped, MappedThrough
// or ModelName on that thread.
void CNetworkConfig::ReportMessage(const char* text) {
    if (m_callback)
        m_callback(text, m_context);
}

// The message counts only on failure: prefix "Error - " with message "denied" is reported as
// "Error - denied".
void CNetworkConfig::ReportResult(bool ok, const char* errorPrefix, const char* message) {
    if (ok) {
        Report("Success!");
        return;
    }
    Report((std::string(errorPrefix) + message).c_str());
}

// Phase 0 enables the UPnP service and, when authorised, the program rule; phase 1 opens the TCP
// port; a phase above 1 only checks that the firewall can be reached. Each way out disconnects
// first.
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
    // Opens the way for RestoreFirewall. It is set even by a phase that changes nothing, because
    // the records decide what is put back.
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
        // A second call for the same port meets the rule this run made. If the port was first
        // recorded with existed 0, recording it again could say 1, and the restore would work from
        // the session's own change.
        const bool recorded = std::any_of(m_portRules.begin(), m_portRules.end(),
                                          [port](const PortRule& rule) { return rule.port == port; });
        if (ok && !recorded)
            m_portRules.push_back({port, existed, wasEnabled});
        ReportResult(ok, "Error - ", firewall.Message());
    }
    Report("Enabling Microsoft Firewall UPnP Framework");
    uint8_t serviceWasEnabled = 0;
    const bool serviceOk = firewall.SetServiceEnabled(serviceWasEnabled, true);
    if (serviceOk) {
        // Keep has to run before the flag is set; with the flag already true it would leave the
        // first value unwritten.
        Keep(m_serviceRecorded, m_upnpServiceWasEnabled, serviceWasEnabled);
        m_serviceRecorded = true;
    }
    ReportResult(serviceOk, "Error - ", firewall.Message());
    if (m_authoriseProgram) {
        Report("Enabling Halvorix Downloader on Windows Firewall");
        uint8_t existed = 0;
        uint8_t wasEnabled = 0;
        const bool ok = firewall.EnableFirewallProgram(existed, wasEnabled, RunningProgram(), kProgramRuleName, true);
        // Only the first success is recorded, as a later call would see the program rule this run
        // added and take it for an older one.
        if (ok && !m_programRecorded) {
            m_programRuleExisted = existed;
            m_programRuleWasEnabled = wasEnabled;
            m_programRecorded = true;
        }
        ReportResult(ok, "Error - ", firewall.Message());
    }
    firewall.Disconnect();
}

// Puts back the service, then the ports, then the program, each only if it was recorded. A failure
// is reported and the remaining steps still run.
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
    for (const PortRule& rule : m_portRules) {
        std::snprintf(text, sizeof text, "Removing port %u from Windows Firewall", rule.port);
        Report(text);
        // A copy, because the call takes this argument by reference and the record is const. A
        // rule recorded as existing and enabled goes in with existed 1 and a final argument of
        // true.
        uint8_t existed = rule.existed;
        uint8_t ignored = 0;
        ReportResult(
            firewall.EnableFirewallPort(existed, ignored, rule.port, NET_FW_IP_PROTOCOL_TCP, "", rule.wasEnabled != 0),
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
    m_serviceRecorded = m_programRecorded = false;
    // Left in place, an old record would make the next run skip recording that port and restore it
    // to the state of the run before.
    m_portRules.clear();
}

// The lock is held through discovery and the add, so Mapped and the other readers block until the
// attempt ends. The cancel flag reaches the library calls only; once started, MapThroughWindows
// runs to its end.
void CNetworkConfig::SetupPortMapping(const std::string& localAddress, int32_t port, uint32_t mode,
                                      const std::atomic<uint8_t>& cancel) {
    std::lock_guard<std::mutex> hold(m_mappingLock);
    if (m_mapped && m_mappingMethod != 0 && m_mappingPort == uint32_t(port) && m_localAddress == localAddress) {
        // This run mapped the port already: the gateway's entry now is the session's own, and
        // the state before stays the one taken at the first mapping.
        Report("Port-mapping already exists.");
        return;
    }
    m_localAddress = localAddress;
    m_mappingPort = uint32_t(port);
    m_upnpMode = mode;
    // Reset before an attempt, so that a failed lookup counts as "no entry before" and the
    // shutdown deletes the mapping instead of putting back a stale entry.
    m_entryBefore = UpnpLibraryClient::Entry();
    m_mappingExisted = m_mappingWasEnabled = 0;
    m_addAsked = 0;
    if (mode != 1 && SetupPortMappingWithLibrary(cancel)) {
        m_mappedThroughWindows = 0;
        m_mappingMethod = 2;
        return;
    }
    // A cancelled library attempt also returns false, so the flag is read again here to keep a
    // stop from starting a second attempt through Windows.
    if (cancel.load() || mode == 2)
        return;
    MapThroughWindows();
}

// Finds the gateway, reads its entry for the port and adds a mapping unless an enabled one is
// there. False lets the caller go on to the Windows objects.
bool CNetworkConfig::SetupPortMappingWithLibrary(const std::atomic<uint8_t>& cancel) {
    Report("Creating UPnP interface");
    Report("Getting UPnPDevice Information");
    m_mapped = 0;
    uint8_t valid = 0;
    if (!m_library.Discover(valid, cancel)) {
        Report("No UPnP Device Found.");
        return false;
    }
    m_device = m_library.Device();
    Report("UPnP device Found:");
    Report(("Manufacturer: " + m_device.manufacturer).c_str());
    Report(("Model: " + m_device.modelName).c_str());
    Report(("Model Number: " + m_device.modelNumber).c_str());
    Report(("Device URL: " + m_device.url).c_str());
    m_deviceFound = 1;
    UpnpLibraryClient::Entry entry;
    if (!m_library.GetSpecificPortMapping(m_mappingPort, "TCP", entry, false, cancel)) {
        Report("Could not find port mappings on UPnP Device.");
    } else {
        // The whole entry is kept, not just its flags: putting a disabled mapping back means
        // adding it again with its old client and description.
        m_entryBefore = entry;
        m_mappingExisted = entry.exists;
        m_mappingWasEnabled = entry.enabled;
    }
    // Existed and enabled are both 1 here, which later tells ShutdownPortMapping to leave the
    // entry alone.
    if (entry.exists && entry.enabled) {
        Report("Port-mapping already exists.");
        m_mapped = 1;
        return true;
    }
    char text[256];
    std::snprintf(text, sizeof text, "Add UPnP Device port forward: %u", m_mappingPort);
    Report(text);
    // Set before the call, because an add that reports failure after a cancel may still have
    // reached the gateway; the shutdown uses this flag to delete it.
    m_addAsked = 1;
    if (!m_library.AddPortMapping(m_localAddress, m_mappingPort, "TCP", kMappingName, true, false, cancel)) {
        Report("Unable to successfully forward port.");
        return false;
    }
    m_mapped = 1;
    Report("External port has been successfully mapped.");
    return true;
}

void CNetworkConfig::MapThroughWindows() {
    Report("Creating Windows UPnPEngine interface");
    UPNPEngine engine;
    const bool created = engine.Init();
    Report("Getting UPnPDevice Information");
    m_mapped = 0;
    UpnpLibraryClient::DeviceTexts device;
    // The engine is queried only if Init succeeded. The texts go into a local first, so a failed
    // query leaves m_device as it was.
    if (!created || !engine.GetUPNPDeviceInfo(device.manufacturer, device.modelName, device.modelNumber, device.url)) {
        Report("No UPnP Device Found.");
        return;
    }
    m_device = device;
    Report("UPnP Device Found:");
    Report(("Manufacturer: " + m_device.manufacturer).c_str());
    Report(("Model: " + m_device.modelName).c_str());
    Report(("Model Number: " + m_device.modelNumber).c_str());
    Report(("Device URL: " + m_device.url).c_str());
    if (!engine.HasUPNPDevice(m_mappingPort, false, m_mappingExisted, m_mappingWasEnabled, m_deviceFound))
        Report("Could not find port mappings on UPnP Device.");
    if (m_mappingExisted && m_mappingWasEnabled) {
        m_mapped = 1;
    } else {
        char text[256];
        std::snprintf(text, sizeof text, "Add UPnP Device port forward: %u", m_mappingPort);
        Report(text);
        if (engine.AddPortForward(m_mappingPort, m_mappingPort, m_localAddress, false, kMappingName, m_mappingExisted,
                                  m_mappingWasEnabled))
            m_mapped = 1;
        else
            Report("Unable to successfully forward port.");
    }
    if (m_mapped) {
        Report("External port has been successfully mapped.");
        m_mappedThroughWindows = 1;
        m_mappingMethod = 1;
    }
}

void CNetworkConfig::ShutdownPortMapping() {
    std::lock_guard<std::mutex> hold(m_mappingLock);
    if (!m_mapped && m_addAsked && !m_mappingExisted) {
        // A stop may have abandoned the mapping after the gateway took it: take it off again.
        (void)m_library.DeletePortMapping(m_mappingPort, "TCP", false, kNeverCancelled);  // gone already is fine
    }
    // Cleared ahead of the early return, so that a second shutdown does not ask for the deletion
    // again.
    m_addAsked = 0;
    if (!m_mapped)
        return;
    char text[256];
    if (!m_mappingExisted) {
        std::snprintf(text, sizeof text, "Removing port %u from UPnP device", m_mappingPort);
        Report(text);
    }
    if (m_mappingMethod == 1 && m_mappedThroughWindows) {
        UPNPEngine engine;
        const bool ok =
            engine.Init() && engine.RemovePortForward(m_mappingPort, false, m_mappingExisted, m_mappingWasEnabled);
        ReportResult(ok, "Error -- ", engine.Message());
    } else if (m_mappingMethod == 2) {
        Report("begin - UPnP_Shutdown");
        bool ok = true;
        // With no entry before, the mapping is deleted; with existed 1 and enabled 0 the old entry
        // is added back disabled; with both 1 no call is made and ok stays true.
        if (!m_mappingExisted) {
            ok = m_library.DeletePortMapping(m_mappingPort, "TCP", false, kNeverCancelled);
        } else if (!m_mappingWasEnabled) {
            // Only a mapping that existed disabled was changed (enabled); it goes back as it was.
            ok = m_library.AddPortMapping(m_entryBefore.client, m_mappingPort, "TCP", m_entryBefore.description, false,
                                          false, kNeverCancelled);
        }
        Report("end - UPnP_Shutdown");
        Report(ok ? "Success!" : "Error.");
    }
    // The next run maps anew.
    m_mapped = 0;
    // The port and address keep their values, but with m_mapped at 0 they can no longer trigger
    // the early return in SetupPortMapping.
    m_mappedThroughWindows = 0;
    m_mappingMethod = 0;
    m_mappingExisted = m_mappingWasEnabled = 0;
}

bool CNetworkConfig::Mapped() const {
    std::lock_guard<std::mutex> hold(m_mappingLock);
    return m_mapped != 0;
}

// Gives 2 for everything except a mapping made through Windows, even when there is none, so the
// answer means something only while Mapped is true.
int32_t CNetworkConfig::MappedThrough() const {
    std::lock_guard<std::mutex> hold(m_mappingLock);
    return m_mappedThroughWindows ? 1 : 2;
}

std::string CNetworkConfig::ModelName() const {
    std::lock_guard<std::mutex> hold(m_mappingLock);
    return m_device.modelName;
}
