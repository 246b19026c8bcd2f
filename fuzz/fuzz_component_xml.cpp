// Arbitrary text as component XML and as the patch server's version reply.
#include <string>

#include "Shared/Version/ComponentReaders.h"
#include "Shared/Version/VersionReplyParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Version::ComponentRecords records;
    (void)Version::ParseComponentXml("fuzz", records, text.data(), text.size());  // any outcome is fine
    VersionReplyParser parser;
    parser.Init(records);
    (void)parser.Parse(text);
    VersionReplyParser::Results results;
    parser.TakeResults(results);
    return 0;
}
