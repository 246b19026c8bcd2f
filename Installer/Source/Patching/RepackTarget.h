#pragma once
// Where the repack operations of one `repack_into` block write their items: the entries of one
// TNK archive (TNKTarget), plain files below the script's target folder (FileTarget), or the data
// or resource fork of plain files (ForkTarget). The install state holds the one current target;
// the repack operations register, weigh and preflight its items, and the installer jobs open,
// write and close them, from worker threads. Every path a target builds goes through the conflict
// manager's staged location of the current pass.
#include <cstdint>
#include <memory>
#include <string>

#include "Services/InstallerState.h"
#include "Services/InstallerStatus.h"
#include "ScriptEngine/AttributeParser.h"
#include "packages/tarnok/KFile.h"

class TNKFile;

// The status of opening an item and the handle through which Write and Close reach it; no
// handle after a failure.
struct RepackOpenResult {
    InstallerStatus status;
    KFileHandle* item = nullptr;
};

class RepackTarget : public InstallTarget {
public:
    RepackTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall)
        : m_conflict(conflict), m_uninstall(uninstall) {}
    virtual ~RepackTarget() = default;
    RepackTarget(const RepackTarget&) = delete;
    RepackTarget& operator=(const RepackTarget&) = delete;

    // True for a target whose items the pipeline compresses (the archive target).
    virtual bool CompressesItems() const { return false; }
    // Conflict-check pass: records the item file, or the container, with the conflict manager.
    virtual InstallerStatus RegisterItem(const std::string& item) = 0;
    virtual InstallerStatus RegisterContainer() = 0;
    // The archive flags an item is created with.
    virtual uint32_t FileFlagsFor(const std::string& /*item*/, uint32_t flags) const { return flags; }

    // Where the item's bytes go, when the target writes each item to a file of its own: its
    // staged path in the current pass. The builders ask on the install thread and hand it to
    // the write stage, which does not query the conflict manager while the install goes on.
    virtual std::string PlaceOf(const std::string& /*item*/) const { return std::string(); }
    // An item of the given size; options are the item's '/'-separated key/value pairs; place is
    // PlaceOf's answer, or empty for the target to find it.
    virtual RepackOpenResult Open(const std::string& item, const std::string& input, uint32_t size,
                                  const std::string& options, uint32_t flags, const std::string& place) = 0;
    RepackOpenResult Open(const std::string& item, const std::string& input, uint32_t size,
                          const std::string& options, uint32_t flags) {
        return Open(item, input, size, options, flags, std::string());
    }
    virtual InstallerStatus Write(KFileHandle* item, const void* data, uint32_t size) = 0;
    // Completes the item; a failed close leaves no item behind.
    virtual InstallerStatus Close(KFileHandle* item) = 0;
    // Closes the item and removes what was written of it.
    virtual InstallerStatus DiscardItem(KFileHandle* item) = 0;
    // A writer that compresses an item's data for the container without placing it there: the
    // compress stage retargets it into memory, and the write stage makes the item from that.
    virtual InstallerStatus OpenCompressor(uint32_t size, uint32_t flags, KFileHandle*& compressor);

    virtual InstallerStatus PreflightItem(const std::string& item) = 0;
    virtual InstallerStatus PostflightItem(const std::string& item);

    InstallerStatus ReleaseTarget() override = 0;

    virtual float DurationFactor() const = 0;
    virtual float DiskSpaceFactor() const = 0;

    // A stored entry of another archive copied into the container as it is stored.
    virtual InstallerStatus DoTNKCopy(KFileHandle* source, const std::string& name);
    // The container, opened on first use.
    virtual InstallerStatus GetTNKArchive(ArchiveHandle& archive);

protected:
    ConflictResolution m_conflict;
    const UninstallInfo* m_uninstall;  // owned by the block's opening operation
};

// The target of a `repack_into` type (1 tnk, 2 file, 3 fork); null for any other type. The
// container path and options are used by the archive target only.
std::unique_ptr<RepackTarget> CreateRepackTarget(int32_t type, const std::string& containerPath,
                                                 const ConflictResolution& conflict, const UninstallInfo* uninstall,
                                                 const std::string& options);

// The install state's current target: only a repack_into block sets one, and it is always ours.
inline RepackTarget* GetCurrentRepackTarget() {
    return static_cast<RepackTarget*>(::InstallerState.GetCurrentRepackTarget());
}

// The total of bytes the install adds to disk, as the targets report it.
int64_t GetConsumedDiskSpace();
void AddConsumedDiskSpace(int64_t bytes);
void ResetConsumedDiskSpace();
