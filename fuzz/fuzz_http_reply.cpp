// Arbitrary bytes as an HTTP reply, fed whole and again split where the first byte says. Nothing
// may crash or grow past the limit, and both feeds must give the same result.
#include <cstdlib>
#include <string>

#include "Swarm/HttpReply.h"

using Downloader::HttpReply::Parser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    constexpr size_t kLimit = 4096;
    Parser whole(kLimit);
    whole.Feed(input.data(), input.size());
    const Parser::Result a = whole.Finish();
    const size_t split = size ? data[0] % (size + 1) : 0;
    Parser parts(kLimit);
    parts.Feed(input.data(), split);
    parts.Feed(input.data() + split, size - split);
    const Parser::Result b = parts.Finish();
    if (a.body.size() > kLimit || a.status != b.status || a.body != b.body || a.failed != b.failed ||
        a.redirect != b.redirect)
        std::abort();
    return 0;
}
