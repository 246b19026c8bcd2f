// Arbitrary bytes as a tracker's reply: parsing and checking must not crash, leak or read past
// the input, and no server it yields may be other than a web server.
#include <cstdlib>
#include <string>
#include <vector>

#include "Engine/TrackerClient.h"
#include "Glue/DownloaderUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> input(data, data + size);  // exactly sized, so a read past it is caught
    TrackerReply reply = Tracker::ParseReply(input.data(), input.size());
    for (const DirectServer& server : reply.servers) {
        const std::string lower = Downloader::ToLower(server.url);
        if (lower.compare(0, 7, "http://") != 0 && lower.compare(0, 8, "https://") != 0) {
            std::abort();
        }
    }
    ReplyActions actions;
    (void)Tracker::CheckReply(reply, std::string(input.begin(), input.end()), false, actions);  // only its safety
    return 0;
}
