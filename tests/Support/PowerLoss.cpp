/*
 * Remembers what unflushed writes and resizes of watched files replaced, and later rebuilds from
 * that a state a power loss could leave. The hooked operations share one locked state: they look
 * up the file by its handle, read the old bytes from the layer below, forward the change and
 * append it to the file's list, which a successful flush or delete drops. Disarm takes the lists
 * out, undoes renames first and file contents second, and draws all fates from one seeded
 * generator. ForEachPowerLoss drives this with one counting run, then one run per crash point and
 * seed.
 */
#include "Support/PowerLoss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "Support/FileLayer.h"
#include "System/Error/Error.h"
#include "System/File/File.h"

namespace TestSupport {

namespace {

using Bytes = std::vector<uint8_t>;

// One change since the file's last flush.
struct Pending {
    bool resize = false;
    int64_t offset = 0;      // a write's place; a resize's new size
    int64_t sizeBefore = 0;  // the file's size before the change
    // Read before the write is forwarded, because the old bytes are gone afterwards.
    Bytes before;            // what a write overwrote (short at the end), what a resize cut off
    Bytes after;             // what a write wrote
};

// Kept per handle because writes and flushes name a handle, while pending changes are filed under
// a path.
struct OpenFile {
    std::string path;
    bool writeThrough = false;
};

struct PendingMove {
    std::string from, to;
    // A set, so a rename within one folder waits for a single flush.
    std::set<std::string> unflushed;  // per folder: the folders still to flush
};

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Hooks hold the lock across the call they forward, so recorded changes stand in the order in
// which they reached the layer below; undoing and replaying depend on that order.
struct State {
    std::recursive_mutex lock;  // the layer's own calls below may come back through the top
    bool armed = false;
    std::string folder;
    uint64_t crashAt = 0;
    uint32_t seed = 0;
    PowerLossOutcome outcome;
    std::map<File::Handle, OpenFile> handles;           // every open file, armed or not
    // Keyed by path, so changes made through several handles to one file share one ordered list.
    // An entry is created together with its first change, so no list here is empty.
    std::map<std::string, std::vector<Pending>> files;  // watched files with unflushed changes
    RenameModel renames = kRenamesAtOnce;
    std::vector<PendingMove> moves;  // renames not yet durable, oldest first
};

State& TheState() {
    static State* state = new State;  // used until the process ends
    return *state;
}

// Gives a file one spelling for both separators: "a\b" and "a/b" become the same key. Null becomes
// the empty path; letter case and relative parts stay as they are.
std::string Normal(const char* path) {
    std::string text = path ? path : "";
    for (char& c : text) {
        if (c == '\\')
            c = '/';
    }
    return text;
}

// False for any path while disarmed, which is what lets the repair in Disarm use the ordinary
// File:: calls without being recorded or refused.
bool Watched(const State& s, const std::string& path) {
    return s.armed && path.compare(0, s.folder.size(), s.folder) == 0;
}

// Null means "forward without recording": the handle was opened before the layer was pushed, or
// its file is not watched. The pointer stays valid until the handle's entry is erased.
const OpenFile* Tracked(State& s, File::Handle handle) {
    auto found = s.handles.find(handle);
    if (found == s.handles.end() || !Watched(s, found->second.path))
        return nullptr;
    return &found->second;
}

// Keeps the first trouble only, since later ones may just follow from it. The operation itself
// goes on; the caller of Disarm must discard the run.
void Unmodelled(PowerLossOutcome& outcome, const char* what, const std::string& path) {
    if (outcome.modelled)
        outcome.trouble = std::string(what) + " " + path;
    outcome.modelled = false;
}

// Enters the stack beneath this layer, so the layer's own reads are neither counted as writes nor
// refused after the crash.
bool Below(File::Layer* layer, File::OpParams* p) {
    return layer->below->ops[p->op](layer->below, p);
}

// Fails without forwarding, so the disk keeps its state from the moment of the crash while the
// code under test sees an ordinary write error.
bool Crashed(File::Layer*, File::OpParams*) {
    Error::SetLastError(File::kErrorWrite);
    return false;
}

// ---- What a change overwrites, read beneath the layer -----------------------------------------

bool SizeOf(File::Layer* layer, File::Handle handle, int64_t& size) {
    File::OpParams q{};
    q.op = File::kOpGetFileInfo;
    q.handle = handle;
    q.info = &q.inlineInfo;
    if (!Below(layer, &q) || !q.info)
        return false;
    size = int64_t(q.info->size);
    return true;
}

bool PositionOf(File::Layer* layer, File::Handle handle, int64_t& position) {
    File::OpParams q{};
    q.op = File::kOpGetPosition;
    q.handle = handle;
    q.moveMethod = 1;
    if (!Below(layer, &q))
        return false;
    position = q.value;
    return true;
}

bool Seek(File::Layer* layer, File::Handle handle, int64_t position) {
    File::OpParams q{};
    q.op = File::kOpSetPosition;
    q.handle = handle;
    q.value = position;
    return Below(layer, &q);
}

// The size of out on entry is the number of bytes wanted; a short read shrinks it to what came.
bool ReadBelow(File::Layer* layer, File::Handle handle, int64_t offset, Bytes& out) {
    uint32_t count = uint32_t(out.size());
    if (count == 0)
        return true;
    if (!File::ReadFromOffsetInLayer(layer->below, handle, out.data(), offset, count))
        return false;
    out.resize(count);
    return true;
}

// The bytes at [offset, offset + length) as they are now, cut at the end of the file (size). The
// handle itself may not read: then a second handle does, leaving the first one's position alone.
bool ReadCurrent(File::Layer* layer, File::Handle handle, const std::string& path, int64_t size, int64_t offset,
                 size_t length, Bytes& out) {
    out.clear();
    // A write that starts at or beyond the end overwrites nothing, so there is nothing to keep.
    if (offset >= size)
        return true;
    // With a size of 100, a 20-byte write at 90 overwrites only 10 bytes; the growth is undone
    // later through sizeBefore.
    length = size_t(std::min<int64_t>(int64_t(length), size - offset));
    out.assign(length, 0);
    int64_t position = 0;
    // The position is put back because the caller's next plain write goes where the handle stands.
    // If that fails, the result is false and the run counts as not modelled.
    if (PositionOf(layer, handle, position) && ReadBelow(layer, handle, offset, out))
        return Seek(layer, handle, position);
    out.assign(length, 0);
    File::OpParams open{};
    open.op = File::kOpOpen;
    open.path = path.c_str();
    open.openFlags = File::kOpenRead | File::kOpenShareRead | File::kOpenShareWrite | File::kOpenExisting;
    if (!Below(layer, &open))
        return false;
    const bool read = ReadBelow(layer, open.handle, offset, out);
    File::OpParams close{};
    close.op = File::kOpClose;
    close.handle = open.handle;
    (void)Below(layer, &close);  // only read from
    return read;
}

// ---- The layer's operations ------------------------------------------------------------------

bool Open(File::Layer* layer, File::OpParams* p) {
    State& s = TheState();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    const std::string path = Normal(p->path);
    const bool changes = (p->openFlags & (File::kOpenWrite | File::kOpenTruncate | File::kOpenCreateOrTruncate |
                                          File::kOpenCreateNew)) != 0;
    // After the crash, opening just to read still works; opens that could write, create or
    // truncate are refused.
    if (Watched(s, path) && s.outcome.crashed && changes)
        return Crashed(layer, p);
    if (!Below(layer, p))
        return false;
    // Recorded even while disarmed, so a file opened before Arm is recognised afterwards.
    // Assignment also replaces an old record if the handle value comes round again.
    s.handles[p->handle] = {path, (p->openFlags & File::kOpenWriteThrough) != 0};
    // A truncation is at once on disk: what was written before it is gone whatever happens.
    if (p->openFlags & (File::kOpenTruncate | File::kOpenCreateOrTruncate))
        s.files.erase(path);
    return true;
}

bool Reopen(File::Layer* layer, File::OpParams* p) {
    State& s = TheState();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    if (Tracked(s, p->handle) && s.outcome.crashed)
        return Crashed(layer, p);
    const bool ok = Below(layer, p);
    auto found = s.handles.find(p->handle);
    // Only later writes are affected; changes already pending still wait for a flush.
    if (ok && found != s.handles.end())
        found->second.writeThrough = (p->openFlags & File::kOpenWriteThrough) != 0;
    return ok;
}

bool Close(File::Layer* layer, File::OpParams* p) {
    State& s = TheState();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    s.handles.erase(p->handle);  // the record is gone either way
    return Below(layer, p);
}

bool WriteCommon(File::Layer* layer, File::OpParams* p, bool atOffset) {
    State& s = TheState();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    const OpenFile* file = Tracked(s, p->handle);
    if (!file)
        return Below(layer, p);
    // Counted before the comparison: crashAt 3 lets two writes through and fails the third, and
    // crashAt 0 matches none because the count is at least 1 here.
    ++s.outcome.writes;
    if (s.outcome.crashed || s.outcome.writes == s.crashAt) {
        s.outcome.crashed = true;
        return Crashed(layer, p);
    }
    // Durable at once, so nothing is recorded, yet the write has been counted and can be the crash
    // point.
    if (file->writeThrough)
        return Below(layer, p);
    const std::string path = file->path;
    Pending change;
    if (!SizeOf(layer, p->handle, change.sizeBefore))
        Unmodelled(s.outcome, "size of", path);
    change.offset = p->value;
    if (!atOffset && !PositionOf(layer, p->handle, change.offset))
        Unmodelled(s.outcome, "position in", path);
    if (!ReadCurrent(layer, p->handle, path, change.sizeBefore, change.offset, p->count, change.before))
        Unmodelled(s.outcome, "reading", path);
    if (!Below(layer, p))
        return false;
    // Recorded only once the write has succeeded; a failed one leaves no entry to replay.
    const uint8_t* written = static_cast<const uint8_t*>(p->buffer);
    change.after.assign(written, written + p->count);
    s.files[path].push_back(std::move(change));
    return true;
}

bool Write(File::Layer* layer, File::OpParams* p) {
    return WriteCommon(layer, p, false);
}
bool WriteToOffset(File::Layer* layer, File::OpParams* p) {
    return WriteCommon(layer, p, true);
}

// Resizes are refused after the crash but are not counted, so they are no crash points themselves.
bool SetSize(File::Layer* layer, File::OpParams* p) {
    State& s = TheState();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    const OpenFile* file = Tracked(s, p->handle);
    if (!file)
        return Below(layer, p);
    if (s.outcome.crashed)
        return Crashed(layer, p);
    const std::string path = file->path;
    const bool writeThrough = file->writeThrough;
    Pending change;
    change.resize = true;
    int64_t origin = 0;
    bool known = SizeOf(layer, p->handle, change.sizeBefore);
    if (p->moveMethod == 1)
        known = PositionOf(layer, p->handle, origin) && known;
    // The new size is relative to the current position for method 1, to the end for method 2,
    // otherwise to the start. With a size of 100, method 2 and a value of -30 give 70, and the 30
    // bytes cut off are kept.
    if (p->moveMethod == 2)
        origin = change.sizeBefore;
    change.offset = origin + p->value;
    // What a shrink cuts off comes back if the shrink is lost.
    if (known && change.offset >= 0 && change.offset < change.sizeBefore)
        known = ReadCurrent(layer, p->handle, path, change.sizeBefore, change.offset,
                            size_t(change.sizeBefore - change.offset), change.before);
    if (!known)
        Unmodelled(s.outcome, "resizing", path);
    if (!Below(layer, p))
        return false;
    if (!writeThrough)
        s.files[path].push_back(std::move(change));
    return true;
}

// A flush makes the file's changes durable; a delete makes them moot. Either way they are not
// lost any more once the operation succeeds.
bool Settle(State& s, File::Layer* layer, File::OpParams* p, const std::string& path) {
    if (s.outcome.crashed)
        return Crashed(layer, p);
    if (!Below(layer, p))
        return false;
    // Reached only on success: after a failed flush the changes are still at risk.
    s.files.erase(path);
    return true;
}

bool Flush(File::Layer* layer, File::OpParams* p) {
    State& s = TheState();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    const OpenFile* file = Tracked(s, p->handle);
    if (!file)
        return Below(layer, p);
    if (!Settle(s, layer, p, std::string(file->path)))
        return false;
    // In this model flushing any watched file settles all earlier renames; in the per-folder model
    // a file's flush leaves them pending.
    if (s.renames == kRenamesInOrder)
        s.moves.clear();  // the log is on disk up to here
    return true;
}

bool FlushFolder(File::Layer* layer, File::OpParams* p) {
    State& s = TheState();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    // The slash is dropped so that the name matches what FolderOf stored.
    const std::string folder = WithoutTrailingSlash(Normal(p->path));
    if (!Watched(s, folder))
        return Below(layer, p);
    if (s.outcome.crashed)
        return Crashed(layer, p);
    if (!Below(layer, p))
        return false;
    if (s.renames == kRenamesInOrder)
        s.moves.clear();
    for (auto move = s.moves.begin(); move != s.moves.end();) {
        // A move from a to b waits for both: flushing a leaves b in the set, and flushing b then
        // removes the move. Unflushed file contents are not touched here.
        move->unflushed.erase(folder);
        move = move->unflushed.empty() ? s.moves.erase(move) : std::next(move);
    }
    return true;
}

// Both kinds of flush arrive as one operation; a path without a handle means a folder.
bool FlushAny(File::Layer* layer, File::OpParams* p) {
    return !p->handle && p->path ? FlushFolder(layer, p) : Flush(layer, p);
}

bool Delete(File::Layer* layer, File::OpParams* p) {
    State& s = TheState();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    const std::string path = Normal(p->path);
    return Watched(s, path) ? Settle(s, layer, p, path) : Below(layer, p);
}

bool Move(File::Layer* layer, File::OpParams* p) {
    State& s = TheState();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    const std::string from = Normal(p->path), to = Normal(p->secondPath);
    if (!Watched(s, from) && !Watched(s, to))
        return Below(layer, p);
    const bool modelled = s.renames != kRenamesAtOnce;
    // Counts only when renames are modelled and the crash has not come yet, so moves share one
    // numbering with writes.
    if (modelled && !s.outcome.crashed && ++s.outcome.writes == s.crashAt)
        s.outcome.crashed = true;
    if (s.outcome.crashed)
        return Crashed(layer, p);
    if (!Below(layer, p))
        return false;
    // A folder's flush under its new name makes what was renamed in it durable.
    for (PendingMove& move : s.moves) {
        // Moving d to e turns a waiting "d/sub" into "e/sub", while "data" stays because no slash
        // follows the matched part.
        std::set<std::string> renamed;
        for (const std::string& folder : move.unflushed)
            renamed.insert(folder.compare(0, from.size(), from) == 0 &&
                                   (folder.size() == from.size() || folder[from.size()] == '/')
                               ? to + folder.substr(from.size())
                               : folder);
        move.unflushed.swap(renamed);
    }
    if (modelled)
        s.moves.push_back({from, to, {FolderOf(from), FolderOf(to)}});
    auto found = s.files.find(from);
    // The replaced file's pending changes go with it; those of the moved file follow it to the new
    // name.
    s.files.erase(to);
    if (found != s.files.end()) {
        s.files[to] = std::move(found->second);
        s.files.erase(from);
    }
    // Open handles follow the file, so later writes and flushes find its list under the new name.
    for (auto& [handle, file] : s.handles) {
        if (file.path == from)
            file.path = to;
    }
    return true;
}

// Folders and attributes: refused after the crash, else forwarded.
bool OtherChange(File::Layer* layer, File::OpParams* p) {
    State& s = TheState();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    // Operations that carry a handle are judged by its file, the others by their path.
    const bool watched = p->handle ? Tracked(s, p->handle) != nullptr : Watched(s, Normal(p->path));
    if (watched && s.outcome.crashed)
        return Crashed(layer, p);
    return Below(layer, p);
}

// ---- The loss ----------------------------------------------------------------------------------

bool WriteBack(File::Handle handle, int64_t offset, const uint8_t* bytes, size_t length) {
    // An empty write counts as done, a short one as failed.
    uint32_t count = uint32_t(length);
    return length == 0 || (File::WriteToOffset(handle, bytes, offset, count, 0) && count == length);
}

// Puts the file back as it was at its last flush, then replays what survives, in order.
void Lose(const std::string& path, const std::vector<Pending>& changes, std::mt19937& random,
          PowerLossOutcome& outcome) {
    File::Handle handle = nullptr;
    if (!File::Open(
            path.c_str(),
            File::kOpenRead | File::kOpenWrite | File::kOpenShareRead | File::kOpenShareWrite | File::kOpenExisting,
            handle)) {
        Unmodelled(outcome, "opening", path);
        return;
    }
    bool ok = true;
    // Newest first, because each change recorded the bytes left by those before it. A resize gets
    // its old size back before the bytes it cut off are written into place.
    for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
        if (change->resize)
            ok = File::SetSize(handle, change->sizeBefore, 0) &&
                 WriteBack(handle, change->offset, change->before.data(), change->before.size()) && ok;
        else
            ok = WriteBack(handle, change->offset, change->before.data(), change->before.size()) && ok;
    }
    // Removes what writes added at the end: if a 100-byte file grew to 120, the first change holds
    // 100.
    ok = File::SetSize(handle, changes.front().sizeBefore, 0) && ok;
    for (const Pending& change : changes) {
        // Resizes draw 0 (kept) or 1 (dropped); writes draw 0 kept, 1 dropped, 2 torn or 3
        // garbled. Adding or moving a draw changes what a given seed produces.
        const uint32_t fate = uint32_t(random() % (change.resize ? 2 : 4));
        if (fate == 1) {
            ++outcome.dropped;
        } else if (change.resize) {
            ++outcome.kept;
            ok = File::SetSize(handle, change.offset, 0) && ok;
        } else if (fate == 0) {
            ++outcome.kept;
            ok = WriteBack(handle, change.offset, change.after.data(), change.after.size()) && ok;
        } else if (fate == 2) {
            ++outcome.torn;
            // Between none and all but the last byte: 5 bytes give 0 to 4. An empty write must
            // skip the modulo, which would divide by zero.
            const size_t landed = change.after.empty() ? 0 : random() % change.after.size();
            ok = WriteBack(handle, change.offset, change.after.data(), landed) && ok;
        } else {
            ++outcome.garbled;
            // Noise covers the write's full length, so the file grows as if the write had landed.
            Bytes noise(change.after.size());
            for (uint8_t& b : noise)
                b = uint8_t(random());
            ok = WriteBack(handle, change.offset, noise.data(), noise.size()) && ok;
        }
    }
    // The calls stand left of ok, so the file is flushed and closed even after an earlier failure.
    ok = File::Flush(handle) && ok;
    ok = File::Close(handle) && ok;
    if (!ok)
        Unmodelled(outcome, "putting back", path);
}

// Undoes the renames after a surviving prefix, newest first; what was written to a file since its
// last flush moves back with it.
void LoseRenames(const std::vector<PendingMove>& moves,
                 std::map<std::string, std::vector<Pending>>& files, std::mt19937& random, PowerLossOutcome& outcome) {
    // The +1 lets all renames survive: three moves give 0 to 3 kept. With 1 kept, the loop below
    // undoes index 2, then index 1.
    const size_t kept = moves.empty() ? 0 : random() % (moves.size() + 1);
    outcome.renamesKept += uint32_t(kept);
    for (size_t i = moves.size(); i-- > kept;) {
        const std::string &from = moves[i].from, &to = moves[i].to;
        ++outcome.renamesLost;
        // If something new stands at the old name, moving back would collide with it, so the run
        // is given up as not modelled.
        if (File::GetKind(from.c_str()) != File::kKindNone || !File::Move(to.c_str(), from.c_str())) {
            Unmodelled(outcome, "undoing the rename to", to);
            return;
        }
        // The pending changes must return to the old name, since Lose opens the file by this key.
        auto found = files.find(to);
        if (found != files.end()) {
            files[from] = std::move(found->second);
            files.erase(to);
        }
    }
}

}  // namespace

// Call this before opening files that are to be watched: handles are recorded only from the push
// on. The layer is not taken off again.
PowerLoss& PowerLoss::Get() {
    static PowerLoss* instance = [] {
        PushFileLayer({{File::kOpOpen, &Open},
                       {File::kOpReopen, &Reopen},
                       {File::kOpClose, &Close},
                       {File::kOpWrite, &Write},
                       {File::kOpWriteToOffset, &WriteToOffset},
                       {File::kOpSetSize, &SetSize},
                       {File::kOpFlush, &FlushAny},
                       {File::kOpDelete, &Delete},
                       {File::kOpMove, &Move},
                       {File::kOpCopy, &OtherChange},
                       {File::kOpCreateDirectory, &OtherChange},
                       {File::kOpRemoveDirectory, &OtherChange},
                       {File::kOpSetFileInfo, &OtherChange}});
        return new PowerLoss;
    }();
    return *instance;
}

void PowerLoss::Arm(const std::string& folder, uint64_t crashAt, uint32_t seed, RenameModel renames) {
    State& s = TheState();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    s.armed = true;
    s.renames = renames;
    // Arm discards what an earlier run left pending but keeps the handle records, which describe
    // files that may still be open.
    s.moves.clear();
    s.folder = Normal(folder.c_str());
    s.crashAt = crashAt;
    s.seed = seed;
    s.outcome = {};
    s.files.clear();
}

PowerLossOutcome PowerLoss::Disarm() {
    State& s = TheState();
    std::map<std::string, std::vector<Pending>> files;
    std::vector<PendingMove> moves;
    PowerLossOutcome outcome;
    {
        std::lock_guard<std::recursive_mutex> hold(s.lock);
        s.armed = false;
        // Taken out under the lock with armed already false, so the repair below works on private
        // copies and its own writes add nothing to them.
        files.swap(s.files);
        moves.swap(s.moves);
        outcome = s.outcome;
    }
    std::mt19937 random(s.seed);
    // Renames come first because they decide under which names the contents are repaired. The
    // files then follow in path order, which keeps a seed's result repeatable.
    LoseRenames(moves, files, random, outcome);
    for (const auto& [path, changes] : files)
        Lose(path, changes, random, outcome);
    return outcome;
}

// The operation should make the same writes on every run, or crash point n would mean a different
// place from one seed to the next. With 5 writes and 3 seeds it runs 1 + 6 * 3 = 19 times.
void ForEachPowerLoss(const std::string& folder, uint32_t seeds, const std::function<void()>& prepare,
                      const std::function<bool()>& operation, const std::function<void(bool reported)>& check,
                      RenameModel renames) {
    PowerLoss& layer = PowerLoss::Get();
    prepare();
    layer.Arm(folder, 0, 0, renames);
    const bool reported = operation();
    const PowerLossOutcome counted = layer.Disarm();
    // The assertion returns from this function, so nothing is checked against a state that could
    // not be rebuilt.
    ASSERT_TRUE(counted.modelled) << counted.trouble;
    {
        SCOPED_TRACE("the power going after the whole run");
        check(reported);
    }
    // The last n is one past the final write, so the operation completes and only unflushed
    // changes are at risk.
    for (uint64_t n = 1; n <= counted.writes + 1; ++n) {
        for (uint32_t seed = 1; seed <= seeds; ++seed) {
            SCOPED_TRACE("crash at write " + std::to_string(n) + " of " + std::to_string(counted.writes) + ", seed " +
                         std::to_string(seed));
            prepare();
            layer.Arm(folder, n, seed, renames);
            const bool ok = operation();
            // Disarm comes before check, which therefore sees the files after the loss and can
            // change them freely.
            const PowerLossOutcome outcome = layer.Disarm();
            ASSERT_TRUE(outcome.modelled) << outcome.trouble;
            check(ok);
        }
    }
}

}  // namespace TestSupport
