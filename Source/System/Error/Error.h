#pragma once
// The per-thread error state: a last error code and a chain of at most 16 error records with
// texts, newest first, so that a failing call can leave an explanation for its caller on the
// same thread. Errors never throw: callers read Error::GetLastError after a false result.
#include <cstdint>
#include <vector>

namespace Error {

// One node of a chain, allocated through the core allocator.
struct Record {
    Record* next;    // the older record
    uint32_t depth;  // records added before this one (0 for the first)
    // "[depth] err=code text=message" and a newline, followed by the older record's text:
    // the head's text holds the whole chain.
    char* text;
    char* message;
    uint32_t code;
    // The reporting component: 1 the file layer, 4 the archive library, 20 streaming,
    // 21 the download layer.
    uint32_t level;
};

constexpr uint32_t kMaxRecords = 16;

struct ThreadState {
    uint32_t lastError;
    Record* records;
};

// The calling thread's state, created on first use; null only when no thread-local slot is left.
ThreadState* GetThreadState();

void SetLastError(uint32_t code);
uint32_t GetLastError();

Record* GetRecords();
// Installs a list as the thread's chain; a different old list is freed.
void SetRecords(Record* list);

// A new chain head in front of previous (the head keeps previous's address), or null while
// record keeping is off. The chain keeps at most kMaxRecords records.
Record* AddRecord(Record* previous, uint32_t code, const char* message, uint32_t level);
// Adds a record to the calling thread's chain; a null message counts as an empty text.
void Report(const char* message, uint32_t code, uint32_t level);
void FreeRecords(Record* list);
// Appends the records of the chain with this level; true when at least one matched.
bool CollectRecordsWithLevel(const Record* list, uint32_t level, std::vector<const Record*>& outRecords);

// On at start; the installer switches it off during its shutdown.
void SetRecordKeeping(bool on);

}  // namespace Error
