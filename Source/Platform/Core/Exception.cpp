/*
 * Turns fatal POSIX signals into calls of one process-wide filter. SetUnhandledExceptionFilter
 * stores the filter and installs OnFault for the listed signals. When one arrives, OnFault builds
 * the exception record and register context on its stack and passes both to the filter. The answer
 * decides whether the process exits at once or dies from the signal's default action.
 */
#include "Platform/Core/Exception.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

// Atomic because a fault can arrive on any thread while another replaces the filter, and a signal
// handler must not wait for a mutex.
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// The signal's code matters only for SIGFPE, which covers integer and floating-point faults alike:
// FPE_INTDIV gives 0xC0000094, and codes not listed become an invalid floating-point operation.
DWORD CodeOfSignal(int signal, int code) {
    switch (signal) {
    case SIGSEGV:
        return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
        return EXCEPTION_IN_PAGE_ERROR;
    case SIGILL:
        return EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
        switch (code) {
        case FPE_INTDIV:
            return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF:
            return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV:
            return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF:
            return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND:
            return EXCEPTION_FLT_UNDERFLOW;
        default:
            return EXCEPTION_FLT_INVALID_OPERATION;
        }
    default:
        return EXCEPTION_BREAKPOINT;
    }
}

void FillContext(const void* machine, CONTEXT& context) {
    std::memset(&context, 0, sizeof(context));
#if defined(__x86_64__)
    // A handler installed with SA_SIGINFO receives the interrupted thread's ucontext_t as its
    // third argument.
    const greg_t* registers = static_cast<const ucontext_t*>(machine)->uc_mcontext.gregs;
    context.Eax = uintptr_t(registers[REG_RAX]);
    context.Ebx = uintptr_t(registers[REG_RBX]);
    context.Ecx = uintptr_t(registers[REG_RCX]);
    context.Edx = uintptr_t(registers[REG_RDX]);
    context.Edi = uintptr_t(registers[REG_RDI]);
    context.Esi = uintptr_t(registers[REG_RSI]);
    context.Esp = uintptr_t(registers[REG_RSP]);
    context.Ebp = uintptr_t(registers[REG_RBP]);
    context.Eip = uintptr_t(registers[REG_RIP]);
    context.EFlags = uintptr_t(registers[REG_EFL]);
#else
    (void)machine;  // the registers of other hosts stay zero
#endif
}

void OnFault(int signal, siginfo_t* info, void* machine) {
    const LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
    EXCEPTION_RECORD record{CodeOfSignal(signal, info ? info->si_code : 0), 0, info ? info->si_addr : nullptr};
    CONTEXT context;
    FillContext(machine, context);
    // For SIGSEGV and SIGBUS the record keeps si_addr, the memory address that was accessed; the
    // other signals report the instruction pointer instead.
    if (signal != SIGSEGV && signal != SIGBUS)
        record.ExceptionAddress = reinterpret_cast<LPVOID>(context.Eip);
    EXCEPTION_POINTERS pointers{&record, &context};
    // An exit status holds eight bits, so 0xC0000005 ends as status 5. _exit skips atexit handlers
    // and static destructors, which could fault again in a damaged process.
    if (filter && filter(&pointers) == EXCEPTION_EXECUTE_HANDLER)
        _exit(int(record.ExceptionCode & 0xFF));
    // Without a filter that handled it the fault ends the process as it would have.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(signal, &plain, nullptr);
    // The signal is blocked while its handler runs, so this one stays pending and takes the
    // default action once OnFault returns.
    raise(signal);
}

}  // namespace

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
    // The filter is swapped before the handlers are installed, so a newly installed OnFault
    // already finds it.
    const LPTOP_LEVEL_EXCEPTION_FILTER previous = g_filter.exchange(filter);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    if (filter) {
        action.sa_sigaction = &OnFault;
        // SA_RESETHAND restores the default action on entry, so the same fault inside the filter
        // ends the process instead of recursing.
        action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    } else {
        action.sa_handler = SIG_DFL;
    }
    for (int signal : kSignals)
        sigaction(signal, &action, nullptr);
    return previous;
}
