#include "Support/FileLayer.h"

namespace TestSupport {

File::Layer* PushFileLayer(FileLayerSlots slots) {
    // The template is the layer's identity, so it lives as long as the stack.
    auto* layerTemplate = new File::Layer{};
    layerTemplate->identity = layerTemplate;
    for (const auto& [op, function] : slots) layerTemplate->ops[op] = function;
    (void)File::IsAbsolutePath("Z:/");  // makes the stack below the push: only the call counts
    File::PushLayer(*layerTemplate);
    return File::GetTopLayer();
}

}  // namespace TestSupport
