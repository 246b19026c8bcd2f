#include "Support/FileLayer.h"

#include <cstdlib>
#include <mutex>

namespace TestSupport {

namespace {

// The templates are the layers' identities, so they live as long as the stack: in static
// storage, as the pushed copies only point at them.
constexpr int kMaxTestLayers = 16;
File::Layer g_templates[kMaxTestLayers];
int g_used = 0;
std::mutex g_lock;

// A slot the layer does not fill passes the block on. (The stack would copy the slot of the
// layer below instead, which runs that layer's own work twice when it is a forwarding layer too.)
bool Forward(File::Layer* layer, File::OpParams* params) {
    return layer->below != nullptr && layer->below->ops[params->op](layer->below, params);
}

}  // namespace

File::Layer* PushFileLayer(FileLayerSlots slots) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_used == kMaxTestLayers)
        std::abort();  // a test program pushes a handful
    File::Layer& layerTemplate = g_templates[g_used++];
    layerTemplate.identity = &layerTemplate;
    for (File::LayerOp& op : layerTemplate.ops)
        op = &Forward;
    for (const auto& [op, function] : slots)
        layerTemplate.ops[op] = function;
    (void)File::IsAbsolutePath("Z:/");  // makes the stack below the push: only the call counts
    File::PushLayer(layerTemplate);
    return File::GetTopLayer();
}

}  // namespace TestSupport
