#pragma once
// The facts the system-information page lists: processor, display adapter, Windows, Internet
// Explorer, DirectX and OpenGL versions and the network adapters. Each collector gives an empty
// text when the fact is not available.
#include <string>
#include <vector>

namespace Launcher {

std::string GetProcessorName();
std::string GetDisplayAdapterName();
std::string GetWindowsVersionText();
// The system line of the page: the system the stand-in runs on and the Windows it shows
// ("Linux 6.1.0 (as Windows 7 Service Pack 1)"), or the Windows text alone.
std::string GetSystemLine();
std::string GetInternetExplorerVersion();
std::string GetDirectXVersion();
std::string GetOpenGLVersion();
// The adapters' MAC addresses ("00-1A-2B-...") and first IP addresses, in the system's order;
// the count (0 when they cannot be read).
size_t ListNetworkAdapters(std::vector<std::string>& macs, std::vector<std::string>& ips);
// The text between the first double quote and the next; false when a quote is missing or
// nothing lies between them.
bool GetQuotedText(const std::string& text, std::string& out);

struct SystemInfoRow {
    std::string label;  // translated
    std::string value;
};
// The page's rows in order: an empty row, processor, display adapter, a blank, Windows, Internet
// Explorer, a blank, DirectX, OpenGL, then one row per network adapter; collected anew.
std::vector<SystemInfoRow> CollectSystemInfoRows();

}  // namespace Launcher
