/*
 * Makes UUIDs and reads them from text. The random kind is 16 random bytes with the version and
 * variant bits stamped over them. The sequential kind joins a clock reading that never repeats
 * within the process, a random sequence number and a node address, taken from a network adapter or
 * else from a hash of the machine id. Parsing collects all the bytes first and writes the caller's
 * UUID only once the whole text has proved valid.
 */
#include "Platform/Core/Rpc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ull;  // 100 ns from 1582-10-15 to 1970-01-01

bool ParseAddress(const std::string& text, BYTE node[6]) {
    unsigned bytes[6];
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                    &bytes[5]) != 6)
        return false;
    bool zero = true;
    for (int i = 0; i < 6; ++i) {
        node[i] = static_cast<BYTE>(bytes[i]);
        zero &= bytes[i] == 0;
    }
    // An all-zero address counts as none, so the search moves on to the next adapter.
    return !zero;
}

// The first adapter by name with a non-zero address.
bool AdapterAddress(BYTE node[6]) {
    DIR* folder = opendir("/sys/class/net");
    if (!folder)
        return false;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.' && std::strcmp(entry->d_name, "lo") != 0)
            names.push_back(entry->d_name);
    }
    closedir(folder);
    // readdir promises no order; sorting makes the choice repeatable, with "eth0" before "wlan0".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::ifstream in("/sys/class/net/" + name + "/address");
        std::string text;
        if (std::getline(in, text) && ParseAddress(text, node))
            return true;
    }
    return false;
}

void MachineNode(BYTE node[6]) {
    std::ifstream in("/etc/machine-id");
    std::string text;
    std::getline(in, text);
    // The xor and multiply steps mix the whole text into 64 bits, of which the low 48 become the
    // node.
    uint64_t hash = 1469598103934665603ull;
    for (char c : text)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    for (int i = 0; i < 6; ++i)
        node[i] = static_cast<BYTE>(hash >> (8 * i));
    node[0] |= 0x01;  // a multicast address: no adapter has it
}

}  // namespace

RPC_STATUS UuidCreate(UUID* uuid) {
    if (!uuid)
        return RPC_S_UUID_NO_ADDRESS;
    static std::mutex lock;
    static std::random_device device;
    BYTE bytes[16];
    {
        // The random device is shared by all threads, so it is drawn from under the lock.
        std::lock_guard<std::mutex> hold(lock);
        for (BYTE& b : bytes)
            b = static_cast<BYTE>(device());
    }
    // Data3 is stored low byte first, so its high byte is byte 7: 0xAB there becomes 0x4B.
    bytes[7] = static_cast<BYTE>((bytes[7] & 0x0F) | 0x40);  // version 4 in Data3's high nibble
    // The top two bits become 10, the standard variant: 0xFF turns into 0xBF.
    bytes[8] = static_cast<BYTE>((bytes[8] & 0x3F) | 0x80);
    std::memcpy(uuid, bytes, sizeof(bytes));
    return RPC_S_OK;
}

RPC_STATUS UuidCreateSequential(UUID* uuid) {
    if (!uuid)
        return RPC_S_UUID_NO_ADDRESS;
    static std::mutex lock;
    static uint64_t last = 0;
    // Drawn once per process, so two processes that read the same clock tick are still likely to
    // differ.
    static uint16_t sequence = static_cast<uint16_t>(std::random_device()());
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t ticks =
        static_cast<uint64_t>(now.tv_sec) * 10000000ull + static_cast<uint64_t>(now.tv_nsec) / 100 + kGregorianOffset;
    {
        std::lock_guard<std::mutex> hold(lock);
        // Covers a clock that stood still or was set back: with last at 1000 and a reading of 990,
        // the result is 1001.
        if (ticks <= last)
            ticks = last + 1;
        last = ticks;
    }
    uuid->Data1 = static_cast<DWORD>(ticks);
    uuid->Data2 = static_cast<WORD>(ticks >> 32);
    // Bits 48 to 59 of the time, with version 1 in the top nibble.
    uuid->Data3 = static_cast<WORD>(((ticks >> 48) & 0x0FFF) | 0x1000);
    // Only 14 bits of the sequence fit beside the variant: 0xFFFF is stored as 0xBF, 0xFF.
    uuid->Data4[0] = static_cast<BYTE>(((sequence >> 8) & 0x3F) | 0x80);
    uuid->Data4[1] = static_cast<BYTE>(sequence);
    BYTE* node = uuid->Data4 + 2;
    if (AdapterAddress(node))
        return RPC_S_OK;
    MachineNode(node);
    return RPC_S_UUID_LOCAL_ONLY;
}

RPC_STATUS UuidFromStringW(const WCHAR* text, UUID* uuid) {
    if (!uuid) {
        return RPC_S_INVALID_STRING_UUID;
    }
    if (!text) {
        *uuid = UUID{};
        return RPC_S_OK;
    }
    uint8_t bytes[16] = {};
    size_t digits = 0;
    // The first wrong character ends the loop, the terminator included, so a short text is not
    // read past its end.
    for (size_t i = 0; i < 36; ++i) {
        const WCHAR c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-')
                return RPC_S_INVALID_STRING_UUID;
            continue;
        }
        int value = -1;
        if (c >= u'0' && c <= u'9')
            value = c - u'0';
        else if (c >= u'a' && c <= u'f')
            value = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F')
            value = c - u'A' + 10;
        if (value < 0)
            return RPC_S_INVALID_STRING_UUID;
        // Two digits make a byte, high half first: 'A' then '7' gives 0x0A, then 0xA7.
        bytes[digits / 2] = uint8_t(bytes[digits / 2] << 4 | value);
        ++digits;
    }
    if (text[36] != 0) {
        return RPC_S_INVALID_STRING_UUID;
    }
    // The text writes the numeric fields most significant byte first: "00112233-4455-..." gives
    // Data1 0x00112233 and Data2 0x4455. Data4 is a plain byte array and keeps the order of the
    // text.
    uuid->Data1 = DWORD(bytes[0]) << 24 | DWORD(bytes[1]) << 16 | DWORD(bytes[2]) << 8 | bytes[3];
    uuid->Data2 = WORD(bytes[4] << 8 | bytes[5]);
    uuid->Data3 = WORD(bytes[6] << 8 | bytes[7]);
    std::memcpy(uuid->Data4, bytes + 8, 8);
    return RPC_S_OK;
}
