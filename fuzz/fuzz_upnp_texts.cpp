// Arbitrary bytes as what an Internet gateway sends: its root description, whose model texts are
// taken out, and a command's reply, whose error code is read. A text taken out never holds the
// closing tag it ends at.
#include <cstdlib>
#include <string>

#include "Platform/Net/UpnpGateway.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Platform::UpnpGatewayTexts texts = Platform::ParseGatewayDescription(text);
    for (const std::string* field : {&texts.manufacturer, &texts.modelName, &texts.modelNumber}) {
        if (field->find("</") != std::string::npos)
            std::abort();
    }
    (void)Platform::UpnpReplyResult(text.data(), int(text.size()));
    return 0;
}
