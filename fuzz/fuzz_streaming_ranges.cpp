// Arbitrary bytes as what a streaming server answers. A small server on loopback answers every
// request with the input's reply (fuzz/ReplyServer.h); the streaming layer asks it for a range of
// a file, plainly or in the layout whose blocks carry their MD5 digests and whose file is cut
// into parts, and fetches a manifest from it. Any verdict is fine; nothing may crash, leak or hang.
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "fuzz/ReplyServer.h"
#include "packages/streaming/Manifests.h"
#include "packages/streaming/Transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fuzz::ReplyServer* server = new Fuzz::ReplyServer;  // lives for the run
    Fuzz::Input input(data, size);
    const uint8_t mode = input.Byte();
    const int64_t offset = int64_t(input.Uint16());
    const uint32_t length = input.Uint16() % 4096 + 1;
    const std::vector<uint8_t> rest = input.Rest();
    server->SetReply(std::string(rest.begin(), rest.end()));

    Halvorix::Streaming::Manifests::TransportItem digests;
    digests.md5Size = (mode & 2) ? 256 : 1024;
    digests.splitSize = (mode & 4) ? 4096 : 0;
    Streaming::RangeRequest request;
    request.transport = (mode & 1) ? &digests : nullptr;
    request.url = server->Url("/game/data.bin");
    request.retries = 1;
    const uint64_t fileSize = uint64_t(offset) + length + (mode >> 4) * 100;
    std::vector<uint8_t> buffer(length);
    (void)Streaming::HttpFetch(request, buffer.data(), fileSize, offset, length);  // any verdict is fine
    if (mode & 8)
        (void)Streaming::LoadManifests(server->Url("/Installer.mfil").c_str());
    return 0;
}
