#pragma once
// Small helpers the downloader's units share: numbers and bytes to text, URL and path text,
// base64, SHA-1 of a buffer, random choices and the stats ping's identifiers. Every result text
// is a new value; texts are UTF-8 byte strings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Downloader {

std::string FormatInt(int32_t value);
std::string FormatInt64(int64_t value);
std::string FormatUInt(uint32_t value);
std::string FormatUInt64(uint64_t value);
// Two upper-case hex digits, high nibble first.
std::string HexByte(uint8_t value);
std::string HexEncode(const void* bytes, int64_t length);
// Digits, ASCII letters and "_.-/" stand for themselves; every other byte becomes "%XX".
std::string EscapeUrl(const void* bytes, size_t length);
// Control bytes and bytes from 127 up become their two hex digits; forFileName also escapes
// the characters a Windows file name cannot hold.
std::string PrintableEscape(const std::string& text, bool forFileName);
std::string ToLower(const std::string& text);
// Empty parts are kept, and the part after the last separator is always there.
std::vector<std::string> SplitText(const std::string& text, char separator);
// No separator is added where the text so far ends with it or the next part begins with it.
std::string JoinTexts(const std::vector<std::string>& parts, char separator);
std::vector<uint32_t> MakeIndexList(int32_t count);

// "http://host/path": scheme "http://", host and path without its leading '/'. Without a '/'
// after the host, host is left as it was and path is everything after the scheme.
void SplitUrl(const std::string& url, std::string& scheme, std::string& host, std::string& path);

// Standard alphabet with '=' padding. Encode writes a group only while count + 4 < capacity and
// ends with a NUL; returns the characters written.
size_t Base64Encode(const void* bytes, int64_t length, char* out, size_t capacity);
size_t Base64EncodeText(const char* text, char* out, size_t capacity);
// Padding ends the data: a one-byte input encoded and decoded again gives that one byte.
// Characters outside the alphabet count as zero bits. Stops before a group that would bring the
// count to capacity - 1 or beyond, so DecodeText always has room for its NUL.
size_t Base64Decode(const char* chars, int64_t length, uint8_t* out, size_t capacity);
size_t Base64DecodeText(const char* text, uint8_t* out, size_t capacity);

// True when WinINet reports no connection.
bool IsInternetDisconnected();

// The 20-byte digest as a byte string.
std::string Sha1OfBuffer(const void* bytes, size_t length);
std::string Sha1OfText(const std::string& text);

// Choices that need no secrecy (peer order, unchoke picks): the C library generator. high - low,
// count and the list's size must not be 0.
int32_t RandomInRange(int32_t low, int32_t high);
int32_t RandomBelow(int32_t count);
uint32_t RandomElement(std::vector<uint32_t> values);

// Bytes nobody may guess (peer ids, tracker keys), from the operating system's random source.
// False when the source fails; the buffer is then unspecified.
[[nodiscard]] bool FillSecureRandom(void* buffer, size_t length);

// The stats ping's identifiers, made once per process from the operating system's random source:
// the peer id is 20 characters from 33 to 254, the key 8 digits "0" to "8".
std::string GetStatsPeerId();
std::string GetStatsKey();

}  // namespace Downloader
