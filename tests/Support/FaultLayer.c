// A fault layer for whole programs, loaded with LD_PRELOAD: it counts the changes a process makes
// to the disk under some folders (a file created or truncated, a write, a flush, a change of size,
// attributes or names, a folder made or removed) and stops the process with SIGKILL before the
// n-th. With power loss as well, what the disk would not have kept goes first: each file's writes
// since its last flush, and the renames since the last flush of anything, as a journalling file
// system logs its changes of names in order and a flush writes the log up to that point. Files
// and folders made or removed count as done at once, as in the power-loss layer of the File::
// stack.
//
// Its settings, from the environment:
//   HX_FAULT_ROOTS    folders (':' between them) whose changes count
//   HX_FAULT_COUNTER  a file of 8 bytes that holds the count of changes so far; the process and
//                     its children share it, and it stays after a kill
//   HX_FAULT_AT       the change that is never made: the process stops before it (0 or none:
//                     it never stops)
//   HX_FAULT_POWER    "1": the power goes at the stop
//   HX_FAULT_KEEP     of the renames not yet flushed, how many survive the power loss (oldest
//                     first; the rest are undone, newest first)
//   HX_FAULT_SCRATCH  a folder outside the roots for what the power loss puts back
//   HX_FAULT_TRACE    a file to which each change is appended as "<number> <what> <path>"
//   HX_FAULT_FAIL_MARK "1": the write of a commit journal's commit mark ("C\t<check>\n" into a file whose
//                     name ends in ".journal") fails, so that the commit rolls back
//   HX_FAULT_HOLD_AT  the change before which the process waits, as long as the file
//   HX_FAULT_HOLD     names exists: a test holds a run at a known moment and lets it go on
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

enum { kMaxRoots = 8, kMaxFds = 65536, kMaxRecords = 4096 };

// A file changed since its last flush: what to put back at a power loss.
struct Dirty {
    char* path;
    char* preimage;  // a copy of the flushed bytes; none when the flushed file was empty
};

// A rename not yet made durable; what the destination held, when it was replaced.
struct Move {
    char* from;
    char* to;
    char* replaced;
};

static struct {
    pthread_mutex_t lock;
    int ready;
    char* roots[kMaxRoots];
    int rootCount;
    uint64_t* counter;
    uint64_t stopAt;
    uint64_t holdAt;
    const char* hold;
    int power;
    uint64_t keep;
    const char* scratch;
    int trace;
    int failMark;
    char* fdPaths[kMaxFds];  // files opened for writing under the roots
    unsigned char writeThrough[kMaxFds];
    struct Dirty dirty[kMaxRecords];
    int dirtyCount;
    struct Move moves[kMaxRecords];
    int moveCount;
    unsigned copies;
} g = {.lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP};

// ---- the calls below the layer ------------------------------------------------------------------

#define REAL(name, ret, ...)                                                    \
    static ret (*real_##name)(__VA_ARGS__);                                     \
    static void find_##name(void) {                                             \
        if (!real_##name)                                                       \
            real_##name = (ret(*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name);         \
    }

REAL(open, int, const char*, int, ...)
REAL(open64, int, const char*, int, ...)
REAL(openat, int, int, const char*, int, ...)
REAL(openat64, int, int, const char*, int, ...)
REAL(creat, int, const char*, mode_t)
REAL(close, int, int)
REAL(write, ssize_t, int, const void*, size_t)
REAL(pwrite, ssize_t, int, const void*, size_t, off_t)
REAL(pwrite64, ssize_t, int, const void*, size_t, off_t)
REAL(writev, ssize_t, int, const struct iovec*, int)
REAL(pwritev, ssize_t, int, const struct iovec*, int, off_t)
REAL(ftruncate, int, int, off_t)
REAL(ftruncate64, int, int, off_t)
REAL(truncate, int, const char*, off_t)
REAL(fsync, int, int)
REAL(fdatasync, int, int)
REAL(syncfs, int, int)
REAL(rename, int, const char*, const char*)
REAL(renameat, int, int, const char*, int, const char*)
REAL(renameat2, int, int, const char*, int, const char*, unsigned)
REAL(unlink, int, const char*)
REAL(unlinkat, int, int, const char*, int)
REAL(remove, int, const char*)
REAL(mkdir, int, const char*, mode_t)
REAL(mkdirat, int, int, const char*, mode_t)
REAL(rmdir, int, const char*)
REAL(symlink, int, const char*, const char*)
REAL(link, int, const char*, const char*)
REAL(setxattr, int, const char*, const char*, const void*, size_t, int)
REAL(lsetxattr, int, const char*, const char*, const void*, size_t, int)
REAL(fsetxattr, int, int, const char*, const void*, size_t, int)
REAL(removexattr, int, const char*, const char*)
REAL(lremovexattr, int, const char*, const char*)
REAL(fremovexattr, int, int, const char*)
REAL(chmod, int, const char*, mode_t)
REAL(fchmod, int, int, mode_t)
REAL(utimensat, int, int, const char*, const struct timespec*, int)
REAL(futimens, int, int, const struct timespec*)
REAL(read, ssize_t, int, void*, size_t)

static void FindAll(void) {
    find_open(); find_open64(); find_openat(); find_openat64(); find_creat(); find_close();
    find_write(); find_pwrite(); find_pwrite64(); find_writev(); find_pwritev();
    find_ftruncate(); find_ftruncate64(); find_truncate(); find_fsync(); find_fdatasync(); find_syncfs();
    find_rename(); find_renameat(); find_renameat2(); find_unlink(); find_unlinkat(); find_remove();
    find_mkdir(); find_mkdirat(); find_rmdir(); find_symlink(); find_link();
    find_setxattr(); find_lsetxattr(); find_fsetxattr(); find_removexattr(); find_lremovexattr();
    find_fremovexattr(); find_chmod(); find_fchmod(); find_utimensat(); find_futimens(); find_read();
}

// ---- settings -----------------------------------------------------------------------------------

static void Init(void) {
    if (g.ready)
        return;
    g.ready = 1;
    FindAll();
    const char* roots = getenv("HX_FAULT_ROOTS");
    if (roots) {
        char* copy = strdup(roots);
        for (char* save = NULL, *root = strtok_r(copy, ":", &save); root && g.rootCount < kMaxRoots;
             root = strtok_r(NULL, ":", &save))
            g.roots[g.rootCount++] = strdup(root);
        free(copy);
    }
    const char* counter = getenv("HX_FAULT_COUNTER");
    if (counter) {
        const int fd = real_open(counter, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            void* map = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED)
                g.counter = (uint64_t*)map;
            real_close(fd);
        }
    }
    const char* at = getenv("HX_FAULT_AT");
    g.stopAt = at ? strtoull(at, NULL, 10) : 0;
    const char* power = getenv("HX_FAULT_POWER");
    g.power = power && strcmp(power, "1") == 0;
    const char* keep = getenv("HX_FAULT_KEEP");
    g.keep = keep ? strtoull(keep, NULL, 10) : 0;
    g.scratch = getenv("HX_FAULT_SCRATCH");
    const char* trace = getenv("HX_FAULT_TRACE");
    g.trace = trace ? real_open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    const char* mark = getenv("HX_FAULT_FAIL_MARK");
    g.failMark = mark && strcmp(mark, "1") == 0;
    const char* holdAt = getenv("HX_FAULT_HOLD_AT");
    g.holdAt = holdAt ? strtoull(holdAt, NULL, 10) : 0;
    g.hold = getenv("HX_FAULT_HOLD");
}

static void Lock(void) {
    pthread_mutex_lock(&g.lock);
    Init();
}

static void Unlock(void) {
    pthread_mutex_unlock(&g.lock);
}

// ---- paths --------------------------------------------------------------------------------------

// The absolute form of a path given relative to a folder's descriptor (or the working folder).
static char* Absolute(int folder, const char* path) {
    if (!path)
        return NULL;
    if (path[0] == '/')
        return strdup(path);
    char base[PATH_MAX];
    if (folder == AT_FDCWD) {
        if (!getcwd(base, sizeof base))
            return NULL;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
        const ssize_t length = readlink(link, base, sizeof base - 1);
        if (length < 0)
            return NULL;
        base[length] = 0;
    }
    char* joined = malloc(strlen(base) + strlen(path) + 2);
    if (joined)
        sprintf(joined, "%s/%s", base, path);
    return joined;
}

static int Watched(const char* path) {
    if (!path)
        return 0;
    for (int i = 0; i < g.rootCount; ++i) {
        const size_t length = strlen(g.roots[i]);
        if (strncmp(path, g.roots[i], length) == 0 && (path[length] == 0 || path[length] == '/'))
            return 1;
    }
    return 0;
}

static const char* FdPath(int fd) {
    return fd >= 0 && fd < kMaxFds ? g.fdPaths[fd] : NULL;
}

// The path of any descriptor (a folder's too), for the rare calls on ones the layer did not open.
static char* AnyFdPath(int fd) {
    const char* known = FdPath(fd);
    if (known)
        return strdup(known);
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length < 0)
        return NULL;
    path[length] = 0;
    return strdup(path);
}

// ---- power loss ---------------------------------------------------------------------------------

static int CopyFile(const char* from, const char* to) {
    const int in = real_open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno == ENOENT ? 0 : -1;
    const int out = real_open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        real_close(in);
        return -1;
    }
    char buffer[65536];
    int ok = 0;
    for (;;) {
        const ssize_t got = real_read(in, buffer, sizeof buffer);
        if (got <= 0) {
            ok = got == 0 ? 1 : -1;
            break;
        }
        if (real_write(out, buffer, (size_t)got) != got) {
            ok = -1;
            break;
        }
    }
    real_close(in);
    real_close(out);
    return ok;
}

// A copy of a file in the scratch folder, or NULL when there is no such file or it is empty.
static char* Preimage(const char* path) {
    struct stat status;
    if (!g.scratch || stat(path, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0)
        return NULL;
    char* copy = malloc(strlen(g.scratch) + 32);
    sprintf(copy, "%s/%d-%u", g.scratch, (int)getpid(), g.copies++);
    if (CopyFile(path, copy) != 1) {
        free(copy);
        return NULL;
    }
    return copy;
}

static struct Dirty* FindDirty(const char* path) {
    for (int i = 0; i < g.dirtyCount; ++i) {
        if (strcmp(g.dirty[i].path, path) == 0)
            return &g.dirty[i];
    }
    return NULL;
}

// Before the first change of a file since its last flush: what the flush had left there.
static void MarkDirty(const char* path, int writeThrough) {
    if (!g.power || writeThrough || !path || FindDirty(path) || g.dirtyCount == kMaxRecords)
        return;
    g.dirty[g.dirtyCount].path = strdup(path);
    g.dirty[g.dirtyCount].preimage = Preimage(path);
    ++g.dirtyCount;
}

static void DropDirty(int index) {
    free(g.dirty[index].path);
    if (g.dirty[index].preimage) {
        real_unlink(g.dirty[index].preimage);
        free(g.dirty[index].preimage);
    }
    g.dirty[index] = g.dirty[--g.dirtyCount];
}

static void Flushed(const char* path) {
    for (int i = 0; i < g.dirtyCount; ++i) {
        if (path && strcmp(g.dirty[i].path, path) == 0) {
            DropDirty(i);
            break;
        }
    }
    // The flush writes the file system's log: every rename before it is durable.
    for (int i = 0; i < g.moveCount; ++i) {
        free(g.moves[i].from);
        free(g.moves[i].to);
        if (g.moves[i].replaced) {
            real_unlink(g.moves[i].replaced);
            free(g.moves[i].replaced);
        }
    }
    g.moveCount = 0;
}

static void FlushedAll(void) {
    while (g.dirtyCount > 0)
        DropDirty(g.dirtyCount - 1);
    Flushed(NULL);
}

// A path after a rename of it or of a folder above it.
static int AtOrBelow(const char* path, const char* folder);

static char* Renamed(const char* path, const char* from, const char* to) {
    if (!AtOrBelow(path, from))
        return NULL;
    const size_t length = strlen(from);
    char* moved = malloc(strlen(to) + strlen(path + length) + 1);
    sprintf(moved, "%s%s", to, path + length);
    return moved;
}

static void FollowRename(const char* from, const char* to) {
    for (int i = 0; i < g.dirtyCount; ++i) {
        char* moved = Renamed(g.dirty[i].path, from, to);
        if (moved) {
            free(g.dirty[i].path);
            g.dirty[i].path = moved;
        }
    }
    for (int fd = 0; fd < kMaxFds; ++fd) {
        char* moved = g.fdPaths[fd] ? Renamed(g.fdPaths[fd], from, to) : NULL;
        if (moved) {
            free(g.fdPaths[fd]);
            g.fdPaths[fd] = moved;
        }
    }
}

static void NoteRename(const char* from, const char* to) {
    if (!g.power || g.moveCount == kMaxRecords)
        return;
    g.moves[g.moveCount].from = strdup(from);
    g.moves[g.moveCount].to = strdup(to);
    g.moves[g.moveCount].replaced = Preimage(to);
    ++g.moveCount;
}

static int AtOrBelow(const char* path, const char* folder) {
    const size_t length = strlen(folder);
    return strncmp(path, folder, length) == 0 && (path[length] == 0 || path[length] == '/');
}

// A file or folder removed: what was not flushed of it has nothing to go back to.
static void Forgotten(const char* path) {
    for (int i = 0; i < g.dirtyCount; ++i) {
        if (AtOrBelow(g.dirty[i].path, path)) {
            DropDirty(i);
            --i;
        }
    }
}

// The power goes: unflushed bytes go back to what was flushed, and the renames after the first
// g.keep of those not flushed are undone, newest first, with what each replaced.
static void LosePower(void) {
    for (int i = 0; i < g.dirtyCount; ++i) {
        if (g.dirty[i].preimage)
            (void)CopyFile(g.dirty[i].preimage, g.dirty[i].path);
        else
            (void)real_truncate(g.dirty[i].path, 0);
    }
    for (int i = g.moveCount; i-- > (int)(g.keep < (uint64_t)g.moveCount ? g.keep : (uint64_t)g.moveCount);) {
        if (real_rename(g.moves[i].to, g.moves[i].from) == 0 && g.moves[i].replaced)
            (void)CopyFile(g.moves[i].replaced, g.moves[i].to);
    }
}

// ---- counting -----------------------------------------------------------------------------------

// One change under the roots is about to be made: counted, traced, and the stop when it is the one.
static void Change(const char* what, const char* path) {
    if (!g.counter)
        return;
    const uint64_t number = __atomic_add_fetch(g.counter, 1, __ATOMIC_SEQ_CST);
    if (g.trace >= 0) {
        char line[PATH_MAX + 64];
        const int length = snprintf(line, sizeof line, "%llu %s %s\n", (unsigned long long)number, what, path);
        if (length > 0)
            (void)real_write(g.trace, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
    }
    if (g.holdAt != 0 && number == g.holdAt && g.hold) {
        // Without the lock: the process's other threads go on meanwhile. Two minutes at most, so
        // that a test that never lets it go leaves no process behind.
        Unlock();
        struct stat status;
        for (int waited = 0; waited < 12000 && stat(g.hold, &status) == 0; ++waited)
            usleep(10000);
        Lock();
    }
    if (g.stopAt == 0 || number != g.stopAt)
        return;
    if (g.power)
        LosePower();
    kill(getpid(), SIGKILL);
    for (;;)
        pause();
}

static void Track(int fd, const char* path, int flags) {
    if (fd < 0 || fd >= kMaxFds)
        return;
    free(g.fdPaths[fd]);
    g.fdPaths[fd] = strdup(path);
    g.writeThrough[fd] = (flags & (O_SYNC | O_DSYNC)) != 0;
}

static int OpenAt(int (*call)(int, const char*, int, ...), int folder, const char* path, int flags, mode_t mode) {
    const int writes = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC));
    if (!writes)
        return call(folder, path, flags, mode);
    Lock();
    char* full = Absolute(folder, path);
    const int watched = Watched(full);
    if (watched) {
        struct stat status;
        const int exists = stat(full, &status) == 0;
        if ((flags & O_CREAT) && !exists)
            Change("create", full);
        else if ((flags & O_TRUNC) && exists && S_ISREG(status.st_mode) && status.st_size > 0) {
            Change("truncate", full);
            MarkDirty(full, 0);
        }
    }
    const int fd = call(folder, path, flags, mode);
    if (watched && fd >= 0 && (flags & O_ACCMODE) != O_RDONLY)
        Track(fd, full, flags);
    free(full);
    Unlock();
    return fd;
}

static int ViaOpen(int folder, const char* path, int flags, ...) {
    (void)folder;
    va_list list;
    va_start(list, flags);
    const mode_t mode = (mode_t)va_arg(list, int);
    va_end(list);
    return real_open(path, flags, mode);
}
static int ViaOpen64(int folder, const char* path, int flags, ...) {
    (void)folder;
    va_list list;
    va_start(list, flags);
    const mode_t mode = (mode_t)va_arg(list, int);
    va_end(list);
    return real_open64(path, flags, mode);
}

static mode_t ModeOf(int flags, va_list list) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(list, int) : 0;
}

// A change through a descriptor opened under the roots.
static int FdChange(int fd, const char* what) {
    const char* path = FdPath(fd);
    if (!path)
        return 0;
    Change(what, path);
    MarkDirty(path, g.writeThrough[fd]);
    return 1;
}

// A change of a path under the roots (attributes, times).
static void PathChange(int folder, const char* path, const char* what) {
    char* full = Absolute(folder, path);
    if (Watched(full))
        Change(what, full);
    free(full);
}

static int IsCommitMark(int fd, const void* bytes, size_t size) {
    const char* path = FdPath(fd);
    const size_t length = path ? strlen(path) : 0;
    // "C", a tab, its eight-digit check and the line end.
    return g.failMark && size == 11 && memcmp(bytes, "C\t", 2) == 0 && ((const char*)bytes)[10] == '\n' &&
           length > 8 &&
           strcmp(path + length - 8, ".journal") == 0;
}

// ---- the calls the layer stands in front of -----------------------------------------------------

int open(const char* path, int flags, ...) {
    va_list list;
    va_start(list, flags);
    const mode_t mode = ModeOf(flags, list);
    va_end(list);
    find_open();
    return OpenAt(ViaOpen, AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list list;
    va_start(list, flags);
    const mode_t mode = ModeOf(flags, list);
    va_end(list);
    find_open64();
    return OpenAt(ViaOpen64, AT_FDCWD, path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
    va_list list;
    va_start(list, flags);
    const mode_t mode = ModeOf(flags, list);
    va_end(list);
    find_openat();
    return OpenAt(real_openat, folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
    va_list list;
    va_start(list, flags);
    const mode_t mode = ModeOf(flags, list);
    va_end(list);
    find_openat64();
    return OpenAt(real_openat64, folder, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
    return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int close(int fd) {
    Lock();
    if (fd >= 0 && fd < kMaxFds && g.fdPaths[fd]) {
        free(g.fdPaths[fd]);
        g.fdPaths[fd] = NULL;
    }
    const int result = real_close(fd);
    Unlock();
    return result;
}

#define FD_WRITE(call, what, ...)                          \
    Lock();                                                \
    if (IsCommitMark(fd, bytes, size)) {                   \
        Change(what, FdPath(fd));                          \
        Unlock();                                          \
        errno = EIO;                                       \
        return -1;                                         \
    }                                                      \
    (void)FdChange(fd, what);                              \
    const ssize_t result = call(__VA_ARGS__);              \
    Unlock();                                              \
    return result;

ssize_t write(int fd, const void* bytes, size_t size) {
    FD_WRITE(real_write, "write", fd, bytes, size)
}

ssize_t pwrite(int fd, const void* bytes, size_t size, off_t offset) {
    FD_WRITE(real_pwrite, "write", fd, bytes, size, offset)
}

ssize_t pwrite64(int fd, const void* bytes, size_t size, off_t offset) {
    FD_WRITE(real_pwrite64, "write", fd, bytes, size, offset)
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
    Lock();
    (void)FdChange(fd, "write");
    const ssize_t result = real_writev(fd, parts, count);
    Unlock();
    return result;
}

ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset) {
    Lock();
    (void)FdChange(fd, "write");
    const ssize_t result = real_pwritev(fd, parts, count, offset);
    Unlock();
    return result;
}

int ftruncate(int fd, off_t size) {
    Lock();
    (void)FdChange(fd, "resize");
    const int result = real_ftruncate(fd, size);
    Unlock();
    return result;
}

int ftruncate64(int fd, off_t size) {
    Lock();
    (void)FdChange(fd, "resize");
    const int result = real_ftruncate64(fd, size);
    Unlock();
    return result;
}

int truncate(const char* path, off_t size) {
    Lock();
    char* full = Absolute(AT_FDCWD, path);
    if (Watched(full)) {
        Change("resize", full);
        MarkDirty(full, 0);
    }
    free(full);
    const int result = real_truncate(path, size);
    Unlock();
    return result;
}

static int Flush(int (*call)(int), int fd) {
    Lock();
    char* path = AnyFdPath(fd);
    const int watched = Watched(path);
    if (watched)
        Change("flush", path);
    const int result = call(fd);
    if (watched && result == 0)
        Flushed(path);
    free(path);
    Unlock();
    return result;
}

int fsync(int fd) {
    find_fsync();
    return Flush(real_fsync, fd);
}

int fdatasync(int fd) {
    find_fdatasync();
    return Flush(real_fdatasync, fd);
}

// True when the descriptor lies on the file system of a root: the volume flush is theirs.
static int OnRootVolume(int fd) {
    struct stat status, root;
    if (fstat(fd, &status) != 0)
        return 0;
    for (int i = 0; i < g.rootCount; ++i) {
        if (stat(g.roots[i], &root) == 0 && root.st_dev == status.st_dev)
            return 1;
    }
    return 0;
}

int syncfs(int fd) {
    Lock();
    char* path = AnyFdPath(fd);
    const int watched = OnRootVolume(fd);
    if (watched)
        Change("flush-volume", path ? path : "?");
    const int result = real_syncfs(fd);
    if (watched && result == 0)
        FlushedAll();
    free(path);
    Unlock();
    return result;
}

static int RenameAt(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags, int plain) {
    Lock();
    char* fullFrom = Absolute(fromFolder, from);
    char* fullTo = Absolute(toFolder, to);
    const int watched = Watched(fullFrom) || Watched(fullTo);
    if (watched) {
        Change("rename", fullFrom);
        if (fullFrom && fullTo)
            NoteRename(fullFrom, fullTo);
    }
    const int result = plain ? real_rename(from, to) : real_renameat2(fromFolder, from, toFolder, to, flags);
    if (watched && fullFrom && fullTo) {
        if (result == 0)
            FollowRename(fullFrom, fullTo);
        else if (g.power && g.moveCount > 0) {
            // Not made: nothing to undo.
            --g.moveCount;
            free(g.moves[g.moveCount].from);
            free(g.moves[g.moveCount].to);
            if (g.moves[g.moveCount].replaced) {
                real_unlink(g.moves[g.moveCount].replaced);
                free(g.moves[g.moveCount].replaced);
            }
        }
    }
    free(fullFrom);
    free(fullTo);
    Unlock();
    return result;
}

int rename(const char* from, const char* to) {
    return RenameAt(AT_FDCWD, from, AT_FDCWD, to, 0, 1);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    return RenameAt(fromFolder, from, toFolder, to, 0, 0);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    return RenameAt(fromFolder, from, toFolder, to, flags, 0);
}

// A folder made, or a file or folder removed, under the lock the caller holds.
static int NameChange(int folder, const char* path, const char* what, int (*call)(void)) {
    char* full = Absolute(folder, path);
    const int watched = Watched(full);
    if (watched)
        Change(what, full);
    const int result = call();
    if (watched && result == 0 && full)
        Forgotten(full);
    free(full);
    return result;
}

// The arguments of the call NameChange makes.
static struct {
    int folder, flags;
    const char* path;
    mode_t mode;
} g_call;

static int CallUnlink(void) { return real_unlink(g_call.path); }
static int CallUnlinkAt(void) { return real_unlinkat(g_call.folder, g_call.path, g_call.flags); }
static int CallRemove(void) { return real_remove(g_call.path); }
static int CallRmdir(void) { return real_rmdir(g_call.path); }
static int CallMkdir(void) { return real_mkdir(g_call.path, g_call.mode); }
static int CallMkdirAt(void) { return real_mkdirat(g_call.folder, g_call.path, g_call.mode); }

#define NAME_CHANGE(folderValue, pathValue, flagsValue, modeValue, what, call) \
    Lock();                                                               \
    g_call.folder = folderValue;                                          \
    g_call.path = pathValue;                                              \
    g_call.flags = flagsValue;                                            \
    g_call.mode = modeValue;                                              \
    const int result = NameChange(folderValue, pathValue, what, call);       \
    Unlock();                                                             \
    return result;

int unlink(const char* path) { NAME_CHANGE(AT_FDCWD, path, 0, 0, "delete", CallUnlink) }
int unlinkat(int folder, const char* path, int flags) { NAME_CHANGE(folder, path, flags, 0, "delete", CallUnlinkAt) }
int remove(const char* path) { NAME_CHANGE(AT_FDCWD, path, 0, 0, "delete", CallRemove) }
int rmdir(const char* path) { NAME_CHANGE(AT_FDCWD, path, 0, 0, "remove-folder", CallRmdir) }
int mkdir(const char* path, mode_t mode) { NAME_CHANGE(AT_FDCWD, path, 0, mode, "make-folder", CallMkdir) }
int mkdirat(int folder, const char* path, mode_t mode) { NAME_CHANGE(folder, path, 0, mode, "make-folder", CallMkdirAt) }

int symlink(const char* target, const char* path) {
    Lock();
    PathChange(AT_FDCWD, path, "link");
    const int result = real_symlink(target, path);
    Unlock();
    return result;
}

int link(const char* from, const char* to) {
    Lock();
    PathChange(AT_FDCWD, to, "link");
    const int result = real_link(from, to);
    Unlock();
    return result;
}

#define PATH_CHANGE(what, call, path, ...) \
    Lock();                                \
    PathChange(AT_FDCWD, path, what);      \
    const int result = call(__VA_ARGS__);  \
    Unlock();                              \
    return result;

#define FD_CHANGE(what, call, ...)        \
    Lock();                               \
    char* path = AnyFdPath(fd);           \
    if (Watched(path))                    \
        Change(what, path);               \
    free(path);                           \
    const int result = call(__VA_ARGS__); \
    Unlock();                             \
    return result;

int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    PATH_CHANGE("attribute", real_setxattr, path, path, name, value, size, flags)
}
int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    PATH_CHANGE("attribute", real_lsetxattr, path, path, name, value, size, flags)
}
int removexattr(const char* path, const char* name) {
    PATH_CHANGE("attribute", real_removexattr, path, path, name)
}
int lremovexattr(const char* path, const char* name) {
    PATH_CHANGE("attribute", real_lremovexattr, path, path, name)
}
int chmod(const char* path, mode_t mode) {
    PATH_CHANGE("attribute", real_chmod, path, path, mode)
}
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    FD_CHANGE("attribute", real_fsetxattr, fd, name, value, size, flags)
}
int fremovexattr(int fd, const char* name) {
    FD_CHANGE("attribute", real_fremovexattr, fd, name)
}
int fchmod(int fd, mode_t mode) {
    FD_CHANGE("attribute", real_fchmod, fd, mode)
}
int futimens(int fd, const struct timespec times[2]) {
    FD_CHANGE("times", real_futimens, fd, times)
}

int utimensat(int folder, const char* path, const struct timespec times[2], int flags) {
    Lock();
    PathChange(folder, path, "times");
    const int result = real_utimensat(folder, path, times, flags);
    Unlock();
    return result;
}
