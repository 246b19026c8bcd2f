#pragma once
// rpcrt4.dll: UUIDs. UuidCreate makes a random (version 4) UUID. UuidCreateSequential makes a
// time-based (version 1) one whose node field is the address of the host's first network adapter
// (by name, loopback left out); without one it gives RPC_S_UUID_LOCAL_ONLY and a node derived
// from the host's machine id, the same on every call. "rpcrt4.dll" exports both by name (Library.h).
#include "Platform/Core/Types.h"

typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID, UUID;

typedef LONG RPC_STATUS;
#define RPC_S_OK 0
#define RPC_S_UUID_LOCAL_ONLY 1824
#define RPC_S_UUID_NO_ADDRESS 1739
#define RPC_S_INVALID_STRING_UUID 1705

RPC_STATUS UuidCreate(UUID* uuid);
RPC_STATUS UuidCreateSequential(UUID* uuid);
// Reads "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hexadecimal digits, no braces, nothing before or
// after); a null text gives the nil UUID. Anything else is RPC_S_INVALID_STRING_UUID and leaves
// the UUID as it was.
RPC_STATUS UuidFromStringW(const WCHAR* text, UUID* uuid);
