/*
 * Finds a UPnP internet gateway on the local network through miniupnpc, then reads, adds and
 * removes its port mappings. Discover comes first: it fills the Library object with the device
 * list, control URL and service type, and the mapping calls send their requests with those last
 * two. Results travel as UPnP codes, where 0 is success, next to the texts the gateway gave. The
 * gateway's description is downloaded once, during discovery, and searched as plain text for the
 * maker and model.
 */
#include "Platform/Net/UpnpGateway.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnpreplyparse.h>

#include <cstdio>
#include <cstdlib>

namespace Platform {

struct UpnpGateway::Library {
    UPNPDev* devices = nullptr;
    UPNPUrls urls{};
    IGDdatas data{};
    // Set only once UPNP_GetValidIGD has given a nonzero result, so the destructor frees the URLs
    // only when there are some.
    bool urlsSet = false;

    ~Library() {
        if (urlsSet)
            FreeUPNPUrls(&urls);
        freeUPNPDevlist(devices);
    }
    const char* Control() const { return urls.controlURL; }
    const char* Service() const { return data.first.servicetype; }
};

namespace {

// The text of the first element of that name in the description, or empty.
std::string ElementText(const std::string& xml, const char* name) {
    // The tag must match exactly, without attributes, and the text ends at the next closing tag of
    // whatever name. For modelName in "<modelName>X1</modelName>" the opening tag is 11
    // characters, the next "</" is at 13, and the 2 characters between give "X1".
    const std::string open = std::string("<") + name + ">";
    const size_t start = xml.find(open);
    if (start == std::string::npos)
        return std::string();
    const size_t end = xml.find("</", start + open.size());
    return end == std::string::npos ? std::string() : xml.substr(start + open.size(), end - start - open.size());
}

// What the library writes of an entry, in the sizes its calls need.
struct EntryBuffers {
    // The library is not told these sizes, so none may shrink below what it writes. Zeroed, a
    // field that a call leaves alone reads as empty text.
    char externalPort[16] = {};
    char client[64] = {};
    char internalPort[16] = {};
    char protocol[8] = {};
    char description[96] = {};
    char enabled[8] = {};
    char remoteHost[64] = {};
    char lease[24] = {};

    UpnpEntry Answer(int code) const {
        return UpnpEntry{code, externalPort, protocol, client, internalPort, description, enabled};
    }
};

UpnpGatewayTexts ReadTexts(const char* url, unsigned int scope) {
    UpnpGatewayTexts texts;
    if (!url)
        return texts;
    // Set before the download, so a gateway whose description cannot be fetched still reports its
    // address.
    texts.url = url;
    int size = 0;
    int status = 0;
    char* description = static_cast<char*>(miniwget(url, &size, scope, &status));
    if (!description)
        return texts;
    const std::string xml(description, size > 0 ? size_t(size) : 0);
    free(description);
    texts = ParseGatewayDescription(xml);
    // The parsed texts replaced the whole structure, so the address has to be put back.
    texts.url = url;
    return texts;
}

}  // namespace

UpnpGatewayTexts ParseGatewayDescription(const std::string& xml) {
    UpnpGatewayTexts texts;
    texts.manufacturer = ElementText(xml, "manufacturer");
    texts.modelName = ElementText(xml, "modelName");
    texts.modelNumber = ElementText(xml, "modelNumber");
    return texts;
}

int UpnpReplyResult(const char* reply, int size) {
    NameValueParserData parsed;
    ParseNameValue(reply, size, &parsed);
    const char* error = GetValueFromNameValueList(&parsed, "errorCode");
    // Read before the list is cleared, because error points into it. A reply without errorCode
    // counts as success.
    const int code = error ? std::atoi(error) : UPNPCOMMAND_SUCCESS;
    ClearNameValueList(&parsed);
    // atoi gives 0 for text that is no number, which would pass for success. An errorCode of "718"
    // gives 718, one of "abc" the unknown error. Here error is only tested for null, as its text
    // is already freed.
    return code == 0 && error ? UPNPCOMMAND_UNKNOWN_ERROR : code;
}

UpnpGateway::UpnpGateway() : m_library(new Library) {}
UpnpGateway::~UpnpGateway() = default;

std::shared_ptr<UpnpGateway> UpnpGateway::Discover(int delayMs) {
    std::shared_ptr<UpnpGateway> gateway(new UpnpGateway);
    Library& library = *gateway->m_library;
    int error = 0;
    // Stored in the Library at once, so each early return below frees the list along with the
    // gateway.
    library.devices = upnpDiscover(delayMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!library.devices)
        return nullptr;
    char lanAddress[64] = {};
    gateway->m_igd = UPNP_GetValidIGD(library.devices, &library.urls, &library.data, lanAddress, sizeof lanAddress);
    // Any nonzero result is accepted, not just 1 for a connected gateway; m_igd keeps which it
    // was.
    library.urlsSet = gateway->m_igd != 0;
    if (!library.urlsSet || !library.Control() || !library.Control()[0])
        return nullptr;
    gateway->m_localAddress = lanAddress;
    gateway->m_texts = ReadTexts(library.urls.rootdescURL, library.devices->scope_id);
    return gateway;
}

UpnpEntry UpnpGateway::Entry(const std::string& port, const std::string& protocol) const {
    EntryBuffers buffers;
    const int code = UPNP_GetSpecificPortMappingEntry(m_library->Control(), m_library->Service(), port.c_str(),
                                                      protocol.c_str(), nullptr, buffers.client, buffers.internalPort,
                                                      buffers.description, buffers.enabled, buffers.lease);
    // This lookup does not hand back the port and protocol it was asked for, so they are copied
    // from the arguments, also when the call failed.
    std::snprintf(buffers.externalPort, sizeof buffers.externalPort, "%s", port.c_str());
    std::snprintf(buffers.protocol, sizeof buffers.protocol, "%s", protocol.c_str());
    return buffers.Answer(code);
}

UpnpEntry UpnpGateway::EntryAt(int index) const {
    EntryBuffers buffers;
    // The index counts from 0 and goes out as decimal text; past the last entry the gateway
    // answers with an error code, which ends a walk through the table.
    const int code =
        UPNP_GetGenericPortMappingEntry(m_library->Control(), m_library->Service(), std::to_string(index).c_str(),
                                        buffers.externalPort, buffers.client, buffers.internalPort, buffers.protocol,
                                        buffers.description, buffers.enabled, buffers.remoteHost, buffers.lease);
    return buffers.Answer(code);
}

// The library's own AddPortMapping always enables the entry; this one sends the state asked for.
int UpnpGateway::Add(const std::string& port, const std::string& protocol, const std::string& client,
                     const std::string& description, bool enabled) const {
    // The same port serves outside and inside. An empty remote host admits any sender, a lease of
    // 0 asks for a mapping without expiry, and the null pair ends the list.
    UPNParg arguments[] = {{"NewRemoteHost", ""},
                           {"NewExternalPort", port.c_str()},
                           {"NewProtocol", protocol.c_str()},
                           {"NewInternalPort", port.c_str()},
                           {"NewInternalClient", client.c_str()},
                           {"NewEnabled", enabled ? "1" : "0"},
                           {"NewPortMappingDescription", description.c_str()},
                           {"NewLeaseDuration", "0"},
                           {nullptr, nullptr}};
    int size = 0;
    // With -1 for the socket the library opens its own connection. The reply is allocated for the
    // caller, hence the free once its code is read.
    char* reply = simpleUPnPcommand(-1, m_library->Control(), m_library->Service(), "AddPortMapping", arguments, &size);
    if (!reply)
        return UPNPCOMMAND_HTTP_ERROR;
    const int code = UpnpReplyResult(reply, size);
    free(reply);
    return code;
}

int UpnpGateway::Remove(const std::string& port, const std::string& protocol) const {
    // The null remote host matches the empty one that Add sends.
    return UPNP_DeletePortMapping(m_library->Control(), m_library->Service(), port.c_str(), protocol.c_str(), nullptr);
}

}  // namespace Platform
