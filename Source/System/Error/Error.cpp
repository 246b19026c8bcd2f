/*
 * Keeps a last error code and a chain of error records, newest first, for each thread. Report
 * fetches the calling thread's state, lets AddRecord put a new record at the head and stores the
 * head it returns. A record's text also carries the text of the records before it, within a size
 * limit. The state is created on first use through a thread-local slot, and DestroyState frees it
 * together with its records. The switch for record keeping is shared by all threads.
 */
#include "System/Error/Error.h"

#include <atomic>

#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "System/Thread/ThreadLocalStorage.h"

namespace {

ThreadLocalStorage::Slot g_stateSlot;
std::atomic<bool> g_recordKeeping{true};

constexpr size_t kMaxTextSize = 4096;
constexpr size_t kStackTextSize = 2048;

void* AllocateBlock(size_t size, const char* name) {
    return Memory::Allocate(size, Memory::kFlagZero, __FILE__, __LINE__, name);
}

void FreeBlock(void* block, const char* name) {
    Memory::Free(block, 0, __FILE__, __LINE__, name);
}

// Frees one record with its two strings, which it owns. It does not follow next, so the caller
// must have read or relinked that first.
void FreeNode(Error::Record* record) {
    FreeBlock(record->text, "Error::Record text");
    FreeBlock(record->message, "Error::Record message");
    FreeBlock(record, "Error::Record");
}

char* CopyText(const char* text, const char* name) {
    const size_t length = String::Length(text);
    char* copy = static_cast<char*>(AllocateBlock(length + 1, name));
    String::Copy(copy, text ? text : "", length + 1);
    return copy;
}

// The block comes zeroed, so a new state starts with error code 0 and no records.
void* CreateState(void*) {
    return AllocateBlock(sizeof(Error::ThreadState), "Error::ThreadState");
}

void DestroyState(void* value) {
    Error::ThreadState* state = static_cast<Error::ThreadState*>(value);
    Error::FreeRecords(state->records);
    FreeBlock(state, "Error::ThreadState");
}

// Drops the oldest node of a chain of at least two.
void DropOldest(Error::Record* head) {
    Error::Record* beforeLast = head;
    // Stops at the last node but one: in A, B, C it ends on B, and C is freed. A chain of one node
    // is left alone.
    while (beforeLast->next && beforeLast->next->next) {
        beforeLast = beforeLast->next;
    }
    if (beforeLast->next) {
        FreeNode(beforeLast->next);
        beforeLast->next = nullptr;
    }
}

}  // namespace

Error::ThreadState* Error::GetThreadState() {
    return static_cast<ThreadState*>(ThreadLocalStorage::GetOrCreate(&g_stateSlot, CreateState, nullptr, DestroyState));
}

void Error::SetLastError(uint32_t code) {
    if (ThreadState* state = GetThreadState()) {
        state->lastError = code;
    }
}

uint32_t Error::GetLastError() {
    ThreadState* state = GetThreadState();
    return state ? state->lastError : 0;
}

Error::Record* Error::GetRecords() {
    ThreadState* state = GetThreadState();
    return state ? state->records : nullptr;
}

void Error::SetRecords(Record* list) {
    ThreadState* state = GetThreadState();
    if (!state) {
        return;
    }
    // The state takes ownership of the list. Passing the present chain again must not free it, or
    // the state would keep a dead pointer. Any other list must share no nodes with the present
    // one.
    if (state->records != list) {
        FreeRecords(state->records);
    }
    state->records = list;
}

Error::Record* Error::AddRecord(Record* previous, uint32_t code, const char* message, uint32_t level) {
    if (!g_recordKeeping.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    const char* previousText = previous ? previous->text : "";
    const char* messageText = message ? message : "";
    const uint32_t depth = previous ? previous->depth + 1 : 0;

    // Room for both texts, the terminator and 100 bytes for the prefix. A former text of 300 and a
    // message of 50 give 451, which fits the stack buffer; above 2048 a block is allocated, and
    // 4096 is the ceiling. The former text comes last in the format, so the newest message has
    // first claim on the space.
    size_t size = String::Length(previousText) + String::Length(messageText) + 1 + 100;
    size = size < kMaxTextSize ? size : kMaxTextSize;
    char stackText[kStackTextSize];
    char* text = size <= kStackTextSize ? stackText : static_cast<char*>(AllocateBlock(size, "Error::Record format"));
    String::Format(text, size, "[%d] err=%d text=%s\n%s", static_cast<int>(depth), static_cast<int>(code), messageText,
                   previousText);

    Record* node = static_cast<Record*>(AllocateBlock(sizeof(Record), "Error::Record"));
    node->next = previous;
    node->depth = depth;
    node->text = CopyText(text, "Error::Record text");
    node->message = CopyText(messageText, "Error::Record message");
    node->code = code;
    node->level = level;
    if (text != stackText) {
        FreeBlock(text, "Error::Record format");
    }
    if (!previous) {
        return node;
    }
    // The head keeps its address: it takes the new contents and links to the node that now
    // holds the old ones.
    Record swapped = *node;
    *node = *previous;
    *previous = swapped;
    // Before the swap the new node's next was previous, so after it the head points to itself.
    // This line ends that loop and puts the old contents second.
    previous->next = node;
    // The depth goes on counting after nodes are dropped, so once the limit is reached each new
    // record drops one old one and the chain stays at kMaxRecords nodes.
    if (previous->depth >= kMaxRecords) {
        DropOldest(previous);
    }
    return previous;
}

void Error::Report(const char* message, uint32_t code, uint32_t level) {
    ThreadState* state = GetThreadState();
    if (!state) {
        return;
    }
    // Null means that record keeping is off; the existing chain is then left as it is.
    if (Record* head = AddRecord(state->records, code, message, level)) {
        state->records = head;
    }
}

void Error::FreeRecords(Record* list) {
    while (list) {
        Record* next = list->next;
        FreeNode(list);
        list = next;
    }
}

// Appends to outRecords without clearing it. The pointers are borrowed from the list: they die
// with its records, and the one to the head shows different contents after the next AddRecord,
// which reuses that address.
bool Error::CollectRecordsWithLevel(const Record* list, uint32_t level, std::vector<const Record*>& outRecords) {
    bool matched = false;
    for (const Record* record = list; record; record = record->next) {
        if (record->level == level) {
            outRecords.push_back(record);
            matched = true;
        }
    }
    return matched;
}

// Affects only records still to come; those already kept remain readable.
void Error::SetRecordKeeping(bool on) {
    g_recordKeeping.store(on, std::memory_order_relaxed);
}
