/*
 * Keeps one spy layer on top of the process's file stack. An operation reaching it is copied while
 * recording is on, then offered to the takeover, and otherwise passed to the layer below.
 */
#include "FileTestSupport.h"

namespace FileTest {
namespace {

const File::Layer kSpyIdentity = {};

}  // namespace

Spy& Spy::Get() {
    // Made once and never deleted, so the pushed layer's operation can use it for the rest of the
    // process.
    static Spy* spy = [] {
        Spy* made = new Spy;
        // The first call makes the stack; the spy goes on top of File_Win32.
        File::GetKind(".");
        File::Layer layer = {};
        layer.identity = &kSpyIdentity;
        for (File::LayerOp& op : layer.ops)
            op = &Spy::Operation;
        File::PushLayer(layer);
        made->m_layer = File::GetTopLayer();
        return made;
    }();
    return *spy;
}

bool Spy::Operation(File::Layer* layer, File::OpParams* params) {
    Spy& spy = Get();
    if (spy.m_recording) {
        // Paths are copied as strings, with null as "", so the record does not depend on the
        // caller's buffers.
        spy.m_seen.push_back({params->op, params->path ? params->path : "",
                              params->secondPath ? params->secondPath : "", params->handle, params->info != nullptr,
                              params->setMask, params->openFlags, params->count, params->value, params->moveMethod,
                              params->textCapacity, params->recursive, params->overwrite, params->secure,
                              params->positionFlags});
    }
    bool result = false;
    if (spy.m_takeover && spy.m_takeover(layer, params, result))
        return result;
    File::Layer* below = layer->below;
    // With no layer below, or no such operation in it, the call fails.
    return below && below->ops[params->op] && below->ops[params->op](below, params);
}

}  // namespace FileTest
