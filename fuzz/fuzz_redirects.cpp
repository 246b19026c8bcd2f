// Arbitrary bytes as what an announce's server says: an HTTP reply whose redirect, when it gives
// one, is followed as the announce transport follows it (split into host, port and path, and
// made into the next request) while fewer than the limit of redirects were followed.
#include <cstdlib>
#include <string>

#include "Swarm/HttpReply.h"

using namespace Downloader::HttpReply;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    Parser parser(4096);
    parser.Feed(input.data(), input.size());
    const Parser::Result result = parser.Finish();
    std::string location = result.redirect.empty() ? input : result.redirect;
    for (uint32_t followed = 0; followed <= kMaxRedirects + 1; ++followed) {
        if (!AcceptRedirect(location, followed))
            break;
        if (followed >= kMaxRedirects)
            std::abort();  // the limit holds
        uint32_t port = 0;
        std::string host, path;
        if (!SplitHttpUrl(location, port, host, 256, path, 2048))
            break;
        if (host.size() >= 256 || path.size() >= 2048)
            std::abort();
        const std::string request = FormatGetRequest(path, host);
        if (request.compare(0, 4, "GET ") != 0)
            std::abort();
        location = "http://" + host + ":" + std::to_string(port) + path;
    }
    return 0;
}
