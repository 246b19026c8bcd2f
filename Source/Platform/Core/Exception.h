#pragma once
// Unhandled exceptions: a faulting signal of the host (a bad memory access, an illegal
// instruction, an arithmetic fault, a bus error) reaches the process's top-level filter as the
// exception Windows would raise, with the faulting address and the registers of the moment.
// The registers keep the host's width under their x86 names.
#include <cstdint>

#include "Platform/Core/Types.h"

#define EXCEPTION_BREAKPOINT 0x80000003u
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_FLT_OVERFLOW 0xC0000091u
#define EXCEPTION_FLT_UNDERFLOW 0xC0000093u
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_INT_OVERFLOW 0xC0000095u

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0

typedef struct _EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    LPVOID ExceptionAddress;
} EXCEPTION_RECORD;

typedef struct _CONTEXT {
    uintptr_t Eax, Ebx, Ecx, Edx, Edi, Esi, Esp, Ebp, Eip, EFlags;
} CONTEXT;

typedef struct _EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    CONTEXT* ContextRecord;
} EXCEPTION_POINTERS;

typedef LONG (*LPTOP_LEVEL_EXCEPTION_FILTER)(EXCEPTION_POINTERS* exception);

// The filter for the faults that follow (null: none); returns the one it replaces. A filter that
// answers EXCEPTION_CONTINUE_SEARCH lets the fault end the process as it would without one; one
// that returns EXCEPTION_EXECUTE_HANDLER ends the process with the exception code.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
