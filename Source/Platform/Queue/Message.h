#pragma once
// Thread message queues and timers.
//
// A thread gets its queue on its first call here. GetMessageW and PeekMessageW first deliver
// messages that other threads sent to the thread's windows, then return, in this order: posted
// messages (first in, first out), WM_QUIT once PostQuitMessage asked for it, WM_PAINT for a
// window that needs painting, and a WM_TIMER for a due timer (one at a time per timer: it is
// not queued again until retrieved). Timers run on the host's monotonic clock, or on the test
// clock while one is in use.
#include <chrono>
#include <memory>

#include "Platform/Core/Handle.h"
#include "Platform/Core/Types.h"

struct tagPOINT;
struct tagRECT;

#define WM_NULL 0x0000u
#define WM_QUIT 0x0012u
#define WM_TIMER 0x0113u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

#define USER_TIMER_MINIMUM 0x0000000Au
#define USER_TIMER_MAXIMUM 0x7FFFFFFFu

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *LPMSG;

typedef void (*TIMERPROC)(HWND window, UINT message, UINT_PTR timerId, DWORD tickCount);

// window null takes every message of the thread; a window takes its and its children's
// messages (ERROR_INVALID_WINDOW_HANDLE for one that is not there). The filter takes messages
// from first to last (both 0: every message); the WM_QUIT of PostQuitMessage passes every
// filter.
// GetMessageW waits for a message: 0 for WM_QUIT, -1 on error, else nonzero.
BOOL GetMessageW(LPMSG message, HWND window, UINT first, UINT last);
BOOL PeekMessageW(LPMSG message, HWND window, UINT first, UINT last, UINT remove);
// Calls the timer procedure of a WM_TIMER whose lParam is the procedure of that timer of the
// calling thread (a forged one is not called); other messages go to their window's procedure.
LRESULT DispatchMessageW(const MSG* message);
BOOL TranslateMessage(const MSG* message);
void PostQuitMessage(int exitCode);
// Fails with ERROR_INVALID_THREAD_ID when the thread has no queue.
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);

// A thread timer (window null) of the calling thread: a new identifier, or timerId itself when
// it names one of the thread's timers, which is then reset. A window timer is named by the
// window and timerId, which is the answer; the window must be the calling thread's. The period
// is kept within USER_TIMER_MINIMUM and USER_TIMER_MAXIMUM. 0 on failure.
UINT_PTR SetTimer(HWND window, UINT_PTR timerId, UINT elapse, TIMERPROC procedure);
// FALSE with ERROR_INVALID_PARAMETER for a timer the calling thread does not have.
BOOL KillTimer(HWND window, UINT_PTR timerId);

namespace Platform {

// What a message wait of the calling thread watches in its queue.
struct QueueInput {
    // Signalled while messages have been posted (or a quit asked for) that no GetMessageW or
    // PeekMessageW of the thread has looked at since.
    std::shared_ptr<Waitable> posted;
    // When the thread's next timer falls due (time_point::max() without timers).
    std::chrono::steady_clock::time_point timerDue;
};
QueueInput CurrentQueueInput();

// The calls the queue makes into the windowing code, which defines them (Window.cpp). The
// reference is weak: the queue alone does not bring the windowing code (and the display, font
// and image libraries it needs) into a program that opens no window; there no handle is a
// window.
struct QueueWindowCalls {
    BOOL (*isWindow)(HWND window);
    DWORD (*windowThread)(HWND window);
    bool (*matchesFilter)(HWND filter, HWND window);
    HWND (*windowToPaint)(DWORD threadId);
    LRESULT (*deliver)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    BOOL (*validateRect)(HWND window, const tagRECT* rect);
    BOOL (*cursorPos)(tagPOINT* point);
    bool (*present)();  // whether anything was drawn
};
[[gnu::weak]] const QueueWindowCalls* WindowCallsOfQueue();

// A test clock for timers: from UseTimerTestClock(true) on, timers fall due only as
// AdvanceTimerTestClock moves the clock on.
void UseTimerTestClock(bool use);

// For the window manager: a message for a window of another thread, delivered there while
// the caller waits; and dropping what waits in a queue for a window that is destroyed.
void MakeCurrentQueue();  // a thread that makes a window has a queue from then on
LRESULT SendToThread(DWORD threadId, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void ForgetWindowMessages(DWORD threadId, HWND window);
void AdvanceTimerTestClock(std::chrono::milliseconds step);

}  // namespace Platform
