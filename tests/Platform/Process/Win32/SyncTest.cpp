// Events, waits, critical sections, handles and interlocked operations as Windows has them.
// Builds for the stand-in and for wine.
#include "wine/Win32Check.h"

#ifndef _WIN32
#include "Platform/Process/Process.h"
#include "Platform/Process/Sync.h"
#include "Platform/Process/Thread.h"
#endif

using namespace Win32Check;

namespace {

// Checks the results and last errors of events, waits, duplicated handles, critical sections and
// interlocked operations. Most waits use a timeout of 0, which makes them a query of an object's
// state, though on an auto-reset event a successful query also uses up the signal. Two thread
// functions supply the cases that need a second thread: one sets an event during a wait, the other
// holds a critical section until told to let go.
HANDLE Event(BOOL manual, BOOL initial, const WCHAR* name = nullptr) {
    return CreateEventW(nullptr, manual, initial, name);
}

// Thread function for WaitsOnSeveralObjects. The pause gives the main thread time to enter its
// wait before the event is set.
DWORD WINAPI SetAfterAWhile(LPVOID event) {
    Sleep(20);
    SetEvent(static_cast<HANDLE>(event));
    return 7;
}

}  // namespace

WIN32_TEST(Win32Sync, EventsAutoAndManualReset) {
    // A marker value, so that the 0 below shows that creating a new event clears the last error.
    SetLastError(0xDEAD);
    HANDLE automatic = Event(FALSE, TRUE);
    WIN32_CHECK_EQ(GetLastError(), 0u);
    HANDLE manual = Event(TRUE, TRUE);
    WIN32_REQUIRE(automatic && manual);
    // An auto-reset event lets one wait through, a manual one every wait until reset.
    WIN32_CHECK_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    WIN32_CHECK_EQ(WaitForSingleObject(automatic, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    WIN32_CHECK_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    WIN32_CHECK_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    WIN32_CHECK(ResetEvent(manual));
    WIN32_CHECK_EQ(WaitForSingleObject(manual, 10), static_cast<DWORD>(WAIT_TIMEOUT));
    // Setting an event that is already set adds nothing: after these two calls one wait succeeds
    // and the next times out.
    WIN32_CHECK(SetEvent(automatic));
    WIN32_CHECK(SetEvent(automatic));
    WIN32_CHECK_EQ(WaitForSingleObjectEx(automatic, 0, TRUE), WAIT_OBJECT_0);
    WIN32_CHECK_EQ(WaitForSingleObject(automatic, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(automatic);
    CloseHandle(manual);
}

WIN32_TEST(Win32Sync, NamedEventsAndTheirNamespaces) {
    // The marker again: an event that is really new must reset it to 0, while an existing one
    // gives ERROR_ALREADY_EXISTS.
    SetLastError(0xDEAD);
    HANDLE first = Event(TRUE, FALSE, WIDE("hx-sync-test-event"));
    WIN32_REQUIRE(first != nullptr);
    WIN32_CHECK_EQ(GetLastError(), 0u);
    struct Row {
        const WCHAR* name;
        bool same;  // names the first event
    };
    // Names are compared with case, and "Local\" is the namespace a plain name already falls in.
    const Row rows[] = {
        {WIDE("hx-sync-test-event"), true},
        {WIDE("Local\\hx-sync-test-event"), true},
        {WIDE("HX-SYNC-TEST-EVENT"), false},
        // Global is the namespace of session 0, not a desktop program's own.
        {WIDE("Global\\hx-sync-test-event"), false},
    };
    for (const Row& row : rows) {
        SetLastError(0xDEAD);
        HANDLE other = Event(TRUE, FALSE, row.name);
        WIN32_REQUIRE(other != nullptr);
        WIN32_CHECK_EQ(GetLastError(), row.same ? ERROR_ALREADY_EXISTS : 0u);
        // Setting the first event and looking at the other shows whether both handles name one
        // object, independently of the error code.
        SetEvent(first);
        WIN32_CHECK_EQ(WaitForSingleObject(other, 0) == WAIT_OBJECT_0, row.same);
        // Both are manual-reset, so the signal would otherwise stay on for the next row.
        ResetEvent(first);
        CloseHandle(other);
    }
    // A name is forgotten with its last handle.
    CloseHandle(first);
    // The 0 is possible only because the handles opened in the loop were closed too; one left open
    // would have kept the name alive.
    HANDLE again = Event(TRUE, FALSE, WIDE("hx-sync-test-event"));
    WIN32_CHECK_EQ(GetLastError(), 0u);
    CloseHandle(again);
    // Other folders of the object namespace do not exist.
    for (const WCHAR* name : {WIDE("Nowhere\\hx-sync-test-event"), WIDE("Local\\a\\b")}) {
        WIN32_CHECK(Event(TRUE, FALSE, name) == nullptr);
        WIN32_CHECK_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    }
    // The A form shares the names of the W form.
    HANDLE wide = Event(TRUE, TRUE, WIDE("hx-sync-test-narrow"));
    // Asks for an unsignalled event but opens the existing one, which keeps its state; hence the
    // wait below succeeds.
    HANDLE narrow = CreateEventA(nullptr, TRUE, FALSE, "hx-sync-test-narrow");
    WIN32_CHECK_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    WIN32_CHECK_EQ(WaitForSingleObject(narrow, 0), WAIT_OBJECT_0);
    CloseHandle(narrow);
    CloseHandle(wide);
}

WIN32_TEST(Win32Sync, WaitsOnSeveralObjects) {
    // Events 0 and 2 are manual-reset and event 1 is auto-reset, so of the three only event 1 is
    // used up by a successful wait.
    HANDLE events[3] = {Event(TRUE, FALSE), Event(FALSE, FALSE), Event(TRUE, FALSE)};
    WIN32_CHECK_EQ(WaitForMultipleObjects(3, events, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(events[2]);
    SetEvent(events[1]);
    // The lowest signalled index wins, and only that one is taken.
    WIN32_CHECK_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
    // The wait before used up event 1, which leaves event 2 as the lowest one signalled.
    WIN32_CHECK_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
    // Waiting for all takes nothing until all are signalled.
    SetEvent(events[1]);
    // Events 1 and 2 are set but event 0 is not, so the wait for all times out.
    WIN32_CHECK_EQ(WaitForMultipleObjects(3, events, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // Event 1 is still signalled, so the failed wait took nothing. This wait does take it, which
    // is why it is set again below.
    WIN32_CHECK_EQ(WaitForSingleObject(events[1], 0), WAIT_OBJECT_0);
    SetEvent(events[0]);
    SetEvent(events[1]);
    WIN32_CHECK_EQ(WaitForMultipleObjects(3, events, TRUE, 0), WAIT_OBJECT_0);
    // The successful wait for all used up the auto-reset event.
    WIN32_CHECK_EQ(WaitForSingleObject(events[1], 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // A thread sets one while the wait goes on.
    HANDLE thread = CreateThread(nullptr, 0, SetAfterAWhile, events[1], 0, nullptr);
    WIN32_REQUIRE(thread != nullptr);
    // The manual events are still set from above and would end the next wait at once, event 0
    // ahead of event 1. If the thread sets event 1 before these resets, the signal still stays for
    // the wait.
    ResetEvent(events[0]);
    ResetEvent(events[2]);
    WIN32_CHECK_EQ(WaitForMultipleObjects(3, events, FALSE, 5000), WAIT_OBJECT_0 + 1);
    WIN32_CHECK_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    // Counts of 0 and above MAXIMUM_WAIT_OBJECTS, and a bad handle among good ones, fail.
    WIN32_CHECK_EQ(WaitForMultipleObjects(0, events, FALSE, 0), WAIT_FAILED);
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Filled with one valid handle, so that the count alone can be the reason for the failure.
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& handle : many)
        handle = events[0];
    WIN32_CHECK_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, 0), WAIT_FAILED);
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The bad handle comes second, so a valid one before it does not save the call.
    HANDLE mixed[2] = {events[0], reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x1234))};
    WIN32_CHECK_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    for (HANDLE event : events)
        CloseHandle(event);
}

WIN32_TEST(Win32Sync, WaitsOnOtherKindsOfHandles) {
    // A file handle with no transfer under way is signalled.
    Scratch scratch;
    HANDLE file = Open(WIDE("f"), GENERIC_WRITE, 0, CREATE_NEW);
    WIN32_REQUIRE(file != INVALID_HANDLE_VALUE);
    WIN32_CHECK_EQ(WaitForSingleObject(file, 0), WAIT_OBJECT_0);
    CloseHandle(file);
    // This process and this thread run on.
    WIN32_CHECK_EQ(WaitForSingleObject(GetCurrentProcess(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    WIN32_CHECK_EQ(WaitForSingleObject(GetCurrentThread(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // Handles that name nothing.
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x1234))}) {
        // Cleared for each handle, so that the second check cannot pass on the code left by the
        // first.
        SetLastError(0);
        WIN32_CHECK_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
        WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // Created signalled, so a wait would succeed if the closed handle still reached the event. No
    // other handle is opened before the checks, as a new one could be given the same value.
    HANDLE event = Event(TRUE, TRUE);
    CloseHandle(event);
    WIN32_CHECK_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    WIN32_CHECK(!SetEvent(event));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

WIN32_TEST(Win32Sync, MessageWaitsEndOnHandles) {
    HANDLE event = Event(TRUE, FALSE);
    // QS_ALLINPUT lets waiting input end the wait as well, so the timeout also needs a message
    // queue with nothing new in it.
    WIN32_CHECK_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(event);
    // The result is the index of the handle. Input would have given WAIT_OBJECT_0 + 1, one past
    // the last handle.
    WIN32_CHECK_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
    CloseHandle(event);
}

WIN32_TEST(Win32Sync, DuplicatedHandlesNameTheSameObject) {
    HANDLE event = Event(TRUE, FALSE);
    HANDLE copy = nullptr;
    WIN32_REQUIRE(
        DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    WIN32_CHECK(copy != event);
    // The event lives on through copy, since an object lasts until its last handle is closed.
    CloseHandle(event);
    SetEvent(copy);
    WIN32_CHECK_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
    // Closing the source with the duplicate.
    HANDLE moved = nullptr;
    // Moves the handle: the source is closed by the call, so copy is not closed again. The event
    // was set through copy and is manual-reset, so moved finds it signalled.
    WIN32_CHECK(DuplicateHandle(GetCurrentProcess(), copy, GetCurrentProcess(), &moved, 0, FALSE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    WIN32_CHECK_EQ(WaitForSingleObject(moved, 0), WAIT_OBJECT_0);
    CloseHandle(moved);
    // The pseudo handle of this thread becomes a real one.
    HANDLE thread = nullptr;
    WIN32_REQUIRE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS));
    // GetCurrentThread gives a constant that means whichever thread uses it. The duplicate names
    // this thread in particular, so it has a value of its own and has to be closed.
    WIN32_CHECK(thread != GetCurrentThread());
    WIN32_CHECK_EQ(GetThreadId(thread), GetCurrentThreadId());
    CloseHandle(thread);
    HANDLE none = nullptr;
    WIN32_CHECK(!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x1234)),
                                 GetCurrentProcess(), &none, 0, FALSE, DUPLICATE_SAME_ACCESS));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The pseudo handle of this process too; what names it reports what this process does.
    HANDLE process = nullptr;
    WIN32_REQUIRE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &process, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS));
    // A running process is not signalled, and its exit code reads as STILL_ACTIVE.
    WIN32_CHECK_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD code = 0;
    WIN32_CHECK(GetExitCodeProcess(process, &code));
    WIN32_CHECK_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    WIN32_CHECK_EQ(GetProcessId(process), GetCurrentProcessId());
    CloseHandle(process);
    // Without a place for the duplicate none is made; the source can still be closed.
    HANDLE closed = Event(TRUE, TRUE);
    WIN32_CHECK(
        DuplicateHandle(GetCurrentProcess(), closed, GetCurrentProcess(), nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE));
    // The event was created signalled, so this failure shows that its handle was closed.
    WIN32_CHECK_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
    // Pseudo handles close without complaint.
    WIN32_CHECK(CloseHandle(GetCurrentThread()));
    WIN32_CHECK(CloseHandle(GetCurrentProcess()));
}

WIN32_TEST(Win32Sync, CriticalSectionsAreReentrant) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    // The owning thread may enter again, and each entry needs its own leave, hence the two calls
    // below.
    WIN32_CHECK(TryEnterCriticalSection(&section));
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);
    // The structure may be set up anew once it has been deleted.
    WIN32_CHECK(InitializeCriticalSectionAndSpinCount(&section, 4000));
    WIN32_CHECK(TryEnterCriticalSection(&section));
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);
}

namespace {

// What the main thread and HoldTheSection share. It lives on the main thread's stack, so the test
// waits for the thread before it leaves. The event held says the section is taken, and release
// tells the thread to give it up.
struct Shared {
    CRITICAL_SECTION section;
    HANDLE held;
    HANDLE release;
    volatile LONG entered;
};

// Enters the section before it signals held, so that whoever sees held can count on the section
// being taken until release is set.
DWORD WINAPI HoldTheSection(LPVOID parameter) {
    Shared* shared = static_cast<Shared*>(parameter);
    EnterCriticalSection(&shared->section);
    SetEvent(shared->held);
    WaitForSingleObject(shared->release, INFINITE);
    LeaveCriticalSection(&shared->section);
    return 0;
}

}  // namespace

WIN32_TEST(Win32Sync, CriticalSectionsExcludeOtherThreads) {
    Shared shared;
    InitializeCriticalSection(&shared.section);
    shared.held = Event(TRUE, FALSE);
    shared.release = Event(TRUE, FALSE);
    HANDLE thread = CreateThread(nullptr, 0, HoldTheSection, &shared, 0, nullptr);
    WIN32_REQUIRE(thread != nullptr);
    WIN32_CHECK_EQ(WaitForSingleObject(shared.held, 5000), WAIT_OBJECT_0);
    // This has to be tried from another thread than the holder, as the holder itself would be let
    // in.
    WIN32_CHECK(!TryEnterCriticalSection(&shared.section));
    SetEvent(shared.release);
    // Blocks until the other thread has left the section, so getting past this line shows that the
    // section was handed over.
    EnterCriticalSection(&shared.section);
    LeaveCriticalSection(&shared.section);
    // The thread still uses shared, so it has to end before the events are closed and the section
    // is deleted.
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
    CloseHandle(shared.held);
    CloseHandle(shared.release);
    DeleteCriticalSection(&shared.section);
}

// Increment and decrement return the new value; the exchange, add and compare forms return the one
// before. Each check therefore depends on what the lines above left in the variable.
WIN32_TEST(Win32Sync, InterlockedResults) {
    volatile LONG value = 5;
    WIN32_CHECK_EQ(InterlockedIncrement(&value), 6);
    WIN32_CHECK_EQ(InterlockedDecrement(&value), 5);
    WIN32_CHECK_EQ(InterlockedExchange(&value, 9), 5);
    // Returns 9 and leaves 9 - 4 = 5, the value the next line finds.
    WIN32_CHECK_EQ(InterlockedExchangeAdd(&value, -4), 9);
    // The value is 5 and not the expected 4, so nothing is stored; with 5 as the comparand, two
    // lines down, the 1 goes in.
    WIN32_CHECK_EQ(InterlockedCompareExchange(&value, 1, 4), 5);
    WIN32_CHECK_EQ(value, 5);
    WIN32_CHECK_EQ(InterlockedCompareExchange(&value, 1, 5), 5);
    WIN32_CHECK_EQ(value, 1);
    // The largest LONG; one more wraps to the smallest without an error.
    value = 0x7FFFFFFF;
    WIN32_CHECK_EQ(InterlockedIncrement(&value), static_cast<LONG>(0x80000000u));
    // Values above 32 bits would show an operation that handles just the lower half.
    volatile LONGLONG wide = 1ll << 40;
    WIN32_CHECK_EQ(InterlockedIncrement64(&wide), (1ll << 40) + 1);
    WIN32_CHECK_EQ(InterlockedDecrement64(&wide), 1ll << 40);
    WIN32_CHECK_EQ(InterlockedExchange64(&wide, 3), 1ll << 40);
    WIN32_CHECK_EQ(InterlockedExchangeAdd64(&wide, 1ll << 33), 3ll);
    // The value is now 2^33 + 3. Its lower half equals the comparand 3, so a comparison of 32 bits
    // would wrongly match and store 0.
    WIN32_CHECK_EQ(InterlockedCompareExchange64(&wide, 0, 3), (1ll << 33) + 3);
    WIN32_CHECK_EQ(InterlockedCompareExchange64(&wide, 0, (1ll << 33) + 3), (1ll << 33) + 3);
    WIN32_CHECK_EQ(wide, 0ll);
    int a = 0, b = 0;
    void* volatile pointer = &a;
    WIN32_CHECK(InterlockedExchangePointer(&pointer, &b) == &a);
    // The pointer holds &b by now, so the comparand &a does not match and it stays as it is.
    WIN32_CHECK(InterlockedCompareExchangePointer(&pointer, &a, &a) == &b);
    WIN32_CHECK(pointer == &b);
    WIN32_CHECK(InterlockedCompareExchangePointer(&pointer, &a, &b) == &b);
    WIN32_CHECK(pointer == &a);
}
