#pragma once
// Bencoded values (integers, byte strings, lists and dictionaries) and their decoder and encoder.
// Decoding never fails loudly: malformed input gives a value of type None, and a None inside a
// list or dictionary makes the whole container None.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

enum class BencodeType : uint32_t { None = 0, Integer = 1, String = 2, Dictionary = 3, List = 4 };

class BencodeValue {
public:
    typedef std::map<std::string, BencodeValue> Dictionary;  // ordered by the key's bytes
    typedef std::vector<BencodeValue> List;

    BencodeValue() = default;
    explicit BencodeValue(BencodeType type);
    BencodeValue(const BencodeValue& other);
    BencodeValue& operator=(const BencodeValue& other);
    BencodeValue(BencodeValue&&) noexcept = default;
    BencodeValue& operator=(BencodeValue&&) noexcept = default;

    static BencodeValue FromInteger(int64_t value);
    static BencodeValue FromText(std::string text);

    BencodeType GetType() const { return m_type; }
    int64_t Integer() const { return m_integer; }
    const std::string& Text() const { return m_text; }
    // Null unless the type is Dictionary (or List).
    const Dictionary* GetDictionary() const { return m_dictionary.get(); }
    const List* GetList() const { return m_list.get(); }
    Dictionary& MutableDictionary();
    List& MutableList();

    // The value under the key of a dictionary, or null (also when this is no dictionary).
    const BencodeValue* Find(const std::string& key) const;

    // The canonical bencoding of the value: dictionary keys in their byte order. None gives "".
    std::string Encode() const;

private:
    std::unique_ptr<Dictionary> m_dictionary;
    int64_t m_integer = 0;
    std::string m_text;
    std::unique_ptr<List> m_list;
    BencodeType m_type = BencodeType::None;
};

namespace Bencode {

// Containers nested deeper than this decode as None, so hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 200;

// Decodes the value that starts at data[position], never reading at or past end; position moves
// past it. Type None on failure (position is then unspecified).
BencodeValue Decode(const char* data, size_t& position, size_t end);
// The same, each expecting its own kind at position. DecodeString takes any first byte as the
// start of the length.
BencodeValue DecodeInteger(const char* data, size_t& position, size_t end);
BencodeValue DecodeString(const char* data, size_t& position, size_t end);
BencodeValue DecodeList(const char* data, size_t& position, size_t end);
BencodeValue DecodeDictionary(const char* data, size_t& position, size_t end);
// The entries of a dictionary whose 'd' lies before position (the torrent reader's entry).
BencodeValue DecodeDictionaryEntries(const char* data, size_t& position, size_t end);

// A '-' or a digit, then digits, at most 63 characters, never at or past end. A lone "-" is 0;
// leading zeros are accepted; a value outside the signed 64-bit range fails.
bool ScanInteger(const char* data, size_t start, size_t end, int64_t& value, size_t& stop);

std::string EncodeInteger(int64_t value);
std::string EncodeString(const std::string& text);

}  // namespace Bencode
