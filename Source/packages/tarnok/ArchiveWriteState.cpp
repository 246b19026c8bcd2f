#include "packages/tarnok/ArchiveWriteState.h"

namespace Halvorix::Tarnok {

ArchiveWriteState& WriteState(KArchive* archive) {
    ArchiveWriteState* state = archive->writeState.load(std::memory_order_acquire);
    if (state != nullptr) return *state;
    auto* made = new ArchiveWriteState;
    if (archive->writeState.compare_exchange_strong(state, made, std::memory_order_acq_rel)) return *made;
    delete made;  // another thread made it first
    return *state;
}

void DestroyWriteState(KArchive* archive) { delete archive->writeState.exchange(nullptr); }

}  // namespace Halvorix::Tarnok
