/*
 * Stateless helpers for turning numbers, bytes, URLs and base64 into text and back, plus hashing
 * and random values. Two random sources are kept apart: the C library generator serves the plain
 * choices, and FillSecureRandom serves the stats identifiers through SecureBelow. The only lasting
 * state is those two identifiers, each built once per process and then handed out as copies. The
 * base64 functions write into the caller's buffer and stop early when it is full, so the returned
 * count tells how much was written.
 */
#include "Glue/DownloaderUtil.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Platform/Internet/WinInet.h"
#include "System/Hash/Hash.h"

namespace Downloader {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

template <typename Value>
std::string Format(const char* format, Value value) {
    // 32 bytes are enough for the integers passed here: the longest text, the lowest int64_t, has
    // 20 characters.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

uint32_t Base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return static_cast<uint32_t>(c - 'A');
    if (c >= 'a' && c <= 'z')
        return static_cast<uint32_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return static_cast<uint32_t>(c - '0' + 52);
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return 0;
}

// A uniform value below the bound from the secure source (rejection keeps it unbiased).
bool SecureBelow(uint32_t bound, uint32_t& value) {
    // The bound must be from 1 to 256, because one byte is drawn at a time. For 222 the limit is
    // 222, so bytes 222 to 255 are drawn again; for 9 it is 252, since 252 is the largest multiple
    // of 9 that fits, and 252 to 255 are drawn again.
    const uint32_t limit = 256 - 256 % bound;
    for (;;) {
        uint8_t byte = 0;
        if (!FillSecureRandom(&byte, 1)) {
            return false;
        }
        if (byte < limit) {
            value = byte % bound;
            return true;
        }
    }
}

}  // namespace

std::string FormatInt(int32_t value) {
    return Format("%d", value);
}
std::string FormatInt64(int64_t value) {
    // The cast makes the argument match %lld on platforms where int64_t is a plain long.
    return Format("%lld", static_cast<long long>(value));
}
std::string FormatUInt(uint32_t value) {
    return Format("%u", value);
}
std::string FormatUInt64(uint64_t value) {
    return Format("%llu", static_cast<unsigned long long>(value));
}

std::string HexByte(uint8_t value) {
    return std::string{String::HexDigit(value >> 4), String::HexDigit(value)};
}

std::string HexEncode(const void* bytes, int64_t length) {
    std::string out;
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    for (int64_t i = 0; i < length; ++i) {
        out += HexByte(data[i]);
    }
    return out;
}

// The slash stays plain so that a path keeps its separators. The bytes "a b/c" become "a%20b/c".
std::string EscapeUrl(const void* bytes, size_t length) {
    std::string out;
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = data[i];
        bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                     c == '.' || c == '-' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += "%" + HexByte(c);
        }
    }
    return out;
}

// Nothing marks an escape, so the result cannot be turned back for certain: the byte 1 and the
// text "01" both give "01".
std::string PrintableEscape(const std::string& text, bool forFileName) {
    std::string out;
    for (char character : text) {
        uint8_t c = static_cast<uint8_t>(character);
        // The test for c < 32 must come first: strchr also finds the terminating NUL, so a zero
        // byte would otherwise match the list.
        bool escape = c < 32 || c >= 127 || (forFileName && std::strchr("\"*/:<>?\\|", character) != nullptr);
        out += escape ? HexByte(c) : std::string(1, character);
    }
    return out;
}

std::string ToLower(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // The step through unsigned char is needed because tolower is undefined for negative
        // values other than EOF, which bytes from 128 up would be where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// "a,,b" gives "a", "" and "b"; an empty text gives one empty part, so the result is never an
// empty list.
std::vector<std::string> SplitText(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t found = text.find(separator, start);
        if (found == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, found - start));
        start = found + 1;
    }
}

std::string JoinTexts(const std::vector<std::string>& parts, char separator) {
    std::string out;
    for (const std::string& part : parts) {
        // Skipping empty parts avoids doubled separators and keeps front() below from being called
        // on an empty string.
        if (part.empty()) {
            continue;
        }
        if (!out.empty() && out.back() != separator && part.front() != separator) {
            out += separator;
        }
        out += part;
    }
    return out;
}

// A count of 3 gives 0, 1, 2; zero or a negative count gives an empty list.
std::vector<uint32_t> MakeIndexList(int32_t count) {
    std::vector<uint32_t> list;
    for (int32_t i = 0; i < count; ++i) {
        list.push_back(static_cast<uint32_t>(i));
    }
    return list;
}

void SplitUrl(const std::string& url, std::string& scheme, std::string& host, std::string& path) {
    static const std::string kScheme = "http://";
    size_t hostStart = 0;
    bool hasScheme = url.find(kScheme) != std::string::npos;
    if (hasScheme) {
        scheme = url.substr(0, kScheme.size());
        hostStart = kScheme.size();
    }
    size_t slash = url.find('/', hostStart);
    if (slash != std::string::npos) {
        host = url.substr(hostStart, slash - hostStart);
        path = url.substr(slash + 1);
    } else {
        path = hasScheme ? url.substr(kScheme.size()) : url;
    }
}

size_t Base64Encode(const void* bytes, int64_t length, char* out, size_t capacity) {
    if (capacity == 0) {
        return 0;
    }
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    size_t count = 0;
    // The strict comparison reserves the byte for the NUL: a capacity of 5 holds one group, a
    // capacity of 4 none. Output that is cut short therefore still consists of whole groups.
    for (int64_t i = 0; i < length && count + 4 < capacity; i += 3) {
        int64_t left = length - i;
        uint32_t group = static_cast<uint32_t>(data[i]) << 16;
        if (left > 1)
            group |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (left > 2)
            group |= data[i + 2];
        out[count++] = kBase64Alphabet[(group >> 18) & 63];
        out[count++] = kBase64Alphabet[(group >> 12) & 63];
        // Padding stands in for missing input bytes: the single byte "M" (77) gives the indexes 19
        // and 16, hence "TQ==".
        out[count++] = left > 1 ? kBase64Alphabet[(group >> 6) & 63] : '=';
        out[count++] = left > 2 ? kBase64Alphabet[group & 63] : '=';
    }
    out[count] = '\0';
    return count;
}

size_t Base64EncodeText(const char* text, char* out, size_t capacity) {
    return Base64Encode(text, text ? static_cast<int64_t>(std::strlen(text)) : 0, out, capacity);
}

size_t Base64Decode(const char* chars, int64_t length, uint8_t* out, size_t capacity) {
    size_t count = 0;
    uint32_t group = 0;
    int taken = 0;
    auto flush = [&](int bytes) {
        // A group is written whole or not at all, and the count stays below the capacity: 4 bytes
        // of room take one full group, 3 take none.
        if (count + static_cast<size_t>(bytes) >= capacity) {
            return false;
        }
        for (int b = 0; b < bytes; ++b) {
            out[count++] = static_cast<uint8_t>(group >> (16 - 8 * b));
        }
        return true;
    };
    for (int64_t i = 0; i < length; ++i) {
        if (chars[i] == '=') {
            break;
        }
        group = (group << 6) | Base64Value(chars[i]);
        if (++taken == 4) {
            if (!flush(3)) {
                return count;
            }
            group = 0;
            taken = 0;
        }
    }
    // A last group cut by padding: 2 characters carry one byte, 3 carry two.
    if (taken >= 2) {
        // Moves a short group to where a full one would sit, so that flush can read it from the
        // top. "TWE=" leaves three characters, and after a shift by 6 the group is 0x4D6100, whose
        // first two bytes are "Ma". A single leftover character holds only 6 bits and is dropped.
        group <<= 6 * (4 - taken);
        (void)flush(taken - 1);  // a group that does not fit is dropped like a full one
    }
    return count;
}

size_t Base64DecodeText(const char* text, uint8_t* out, size_t capacity) {
    // Needed because the NUL is written even when nothing was decoded.
    if (capacity == 0) {
        return 0;
    }
    size_t count = Base64Decode(text, text ? static_cast<int64_t>(std::strlen(text)) : 0, out, capacity);
    out[count] = 0;
    return count;
}

std::string Sha1OfBuffer(const void* bytes, size_t length) {
    uint8_t digest[Hash::kSHA1DigestSize];
    Hash::SHA1(digest, bytes, length);
    // The size is passed explicitly because a digest may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string Sha1OfText(const std::string& text) {
    return Sha1OfBuffer(text.data(), text.size());
}

// low can be returned but high cannot: 5 and 8 give 5, 6 or 7.
int32_t RandomInRange(int32_t low, int32_t high) {
    return low + std::rand() % (high - low);
}

int32_t RandomBelow(int32_t count) {
    return std::rand() % count;
}

uint32_t RandomElement(std::vector<uint32_t> values) {
    return values[static_cast<size_t>(std::rand()) % values.size()];
}

bool FillSecureRandom(void* buffer, size_t length) {
    // RAND_bytes takes an int length, so larger requests are refused before the cast. Only a
    // result of 1 means success; its failures are 0 and -1.
    return length <= static_cast<size_t>(INT32_MAX) &&
           RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(length)) == 1;
}

std::string GetStatsPeerId() {
    static std::once_flag once;
    static std::string peerId;
    std::call_once(once, [] {
        // Random, never the machine's identifier: the stats server must not be able to tell
        // one install's machine from the next.
        peerId.assign(20, '!');
        // A character whose draw fails keeps the '!' it was filled with, which is also the lowest
        // value a draw can give (0 + 33).
        for (char& c : peerId) {
            uint32_t value = 0;
            if (SecureBelow(222, value)) {
                c = static_cast<char>(value + 33);
            }
        }
    });
    return peerId;
}

std::string GetStatsKey() {
    static std::once_flag once;
    static std::string key;
    std::call_once(once, [] {
        key.assign(8, '0');
        // Works like the peer id: a failed draw leaves that digit at '0'.
        for (char& c : key) {
            uint32_t value = 0;
            if (SecureBelow(9, value)) {
                c = static_cast<char>('0' + value);
            }
        }
    });
    return key;
}

bool IsInternetDisconnected() {
    return !InternetGetConnectedState(nullptr, 0);
}

}  // namespace Downloader
