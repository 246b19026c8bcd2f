#pragma once
// Tests push layers of their own on the file stack (a spy, a layer that fails writes, a crash)
// and run the real code through them.
#include <initializer_list>
#include <utility>

#include "System/File/File.h"

namespace TestSupport {

using FileLayerSlots = std::initializer_list<std::pair<File::Operation, File::LayerOp>>;

// Makes the process's stack if no File:: call has yet, then pushes a layer on top that has the
// given slots and forwards every other operation to the layer below. Layers are never popped:
// callers push theirs once and switch it on and off. Returns the layer as pushed.
File::Layer* PushFileLayer(FileLayerSlots slots);

}  // namespace TestSupport
