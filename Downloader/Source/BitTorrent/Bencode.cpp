/*
 * Turns bencoded bytes into a tree of BencodeValue objects and back into text. DecodeAt picks a
 * decoder by the first byte, and ListAt and EntriesAt call it again for nested values, one depth
 * higher. The reading position is passed by reference through these calls, so a step starts where
 * the one before it ended. A failure travels upward as a value of type None, which the containers
 * test after each element. Encode walks the finished tree recursively and joins the text of its
 * parts.
 */
#include "BitTorrent/Bencode.h"

#include <cerrno>
#include <cstdlib>

// The container is allocated at once because Encode dereferences it without a test. An empty list
// therefore encodes as "le" and an empty dictionary as "de".
BencodeValue::BencodeValue(BencodeType type) : m_type(type) {
    if (type == BencodeType::Dictionary) {
        m_dictionary = std::make_unique<Dictionary>();
    } else if (type == BencodeType::List) {
        m_list = std::make_unique<List>();
    }
}

// A deep copy: the containers are owned through unique_ptr, so new ones are built, and copying
// their elements comes back here for each nested value. The two trees share nothing afterwards.
BencodeValue::BencodeValue(const BencodeValue& other)
    : m_dictionary(other.m_dictionary ? std::make_unique<Dictionary>(*other.m_dictionary) : nullptr),
      m_integer(other.m_integer),
      m_text(other.m_text),
      m_list(other.m_list ? std::make_unique<List>(*other.m_list) : nullptr),
      m_type(other.m_type) {}

BencodeValue& BencodeValue::operator=(const BencodeValue& other) {
    if (this != &other) {
        // The copy is complete before this value changes. That keeps the old content if copying
        // throws, and it allows assigning a value that lies inside this one's own tree.
        BencodeValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

BencodeValue BencodeValue::FromInteger(int64_t value) {
    BencodeValue result(BencodeType::Integer);
    result.m_integer = value;
    return result;
}

BencodeValue BencodeValue::FromText(std::string text) {
    BencodeValue result(BencodeType::String);
    result.m_text = std::move(text);
    return result;
}

// Creates the map on first use but leaves m_type as it is. Entries added to a value of another
// type are seen by neither Find nor Encode, which go by the type.
BencodeValue::Dictionary& BencodeValue::MutableDictionary() {
    if (!m_dictionary) {
        m_dictionary = std::make_unique<Dictionary>();
    }
    return *m_dictionary;
}

BencodeValue::List& BencodeValue::MutableList() {
    if (!m_list) {
        m_list = std::make_unique<List>();
    }
    return *m_list;
}

const BencodeValue* BencodeValue::Find(const std::string& key) const {
    if (m_type != BencodeType::Dictionary || !m_dictionary) {
        return nullptr;
    }
    auto found = m_dictionary->find(key);
    // The pointer leads into the map itself, so it is valid only while that entry and this value
    // exist.
    return found == m_dictionary->end() ? nullptr : &found->second;
}

std::string BencodeValue::Encode() const {
    switch (m_type) {
    case BencodeType::Integer:
        return Bencode::EncodeInteger(m_integer);
    case BencodeType::String:
        return Bencode::EncodeString(m_text);
    case BencodeType::List: {
        std::string out = "l";
        for (const BencodeValue& element : *m_list) {
            out += element.Encode();
        }
        return out + "e";
    }
    case BencodeType::Dictionary: {
        // With the integer 1 under "a" and the text "xy" under "b" the result is
        // "d1:ai1e1:b2:xye". The map's ordering gives the key order, whatever order the entries
        // were added in.
        std::string out = "d";
        for (const auto& entry : *m_dictionary) {
            out += Bencode::EncodeString(entry.first);
            out += entry.second.Encode();
        }
        return out + "e";
    }
    case BencodeType::None:
        break;
    }
    return std::string();
}

namespace Bencode {

namespace {

BencodeValue DecodeAt(const char* data, size_t& position, size_t end, int depth);

// Expects position at the opening 'l', which it skips without checking. The outermost container
// has depth 0 and the test is "greater than", so depth 200 still decodes and depth 201 gives None.
BencodeValue ListAt(const char* data, size_t& position, size_t end, int depth) {
    if (depth > kMaxDepth || position >= end) {
        return BencodeValue();
    }
    ++position;  // 'l'
    BencodeValue list(BencodeType::List);
    while (position < end && data[position] != 'e') {
        BencodeValue element = DecodeAt(data, position, end, depth + 1);
        if (element.GetType() == BencodeType::None) {
            return BencodeValue();
        }
        list.MutableList().push_back(std::move(element));
    }
    // The loop also stops when the data runs out; only a list closed by its 'e' counts.
    if (position >= end) {
        return BencodeValue();
    }
    ++position;  // 'e'
    return list;
}

// Starts behind the 'd', which lets callers that have already consumed it share this code. A
// position equal to end passes the first test and then fails in DecodeString, so a dictionary cut
// off after its 'd' gives None.
BencodeValue EntriesAt(const char* data, size_t& position, size_t end, int depth) {
    if (depth > kMaxDepth || position > end) {
        return BencodeValue();
    }
    BencodeValue dictionary(BencodeType::Dictionary);
    if (position < end && data[position] == 'e') {
        ++position;
        return dictionary;
    }
    // Each round reads one key and one value, then needs either the closing 'e' or another key.
    // Keys may arrive in any order; since the map sorts them, encoding the result again can give
    // other bytes than the input.
    for (;;) {
        BencodeValue key = DecodeString(data, position, end);
        if (key.GetType() == BencodeType::None) {
            return BencodeValue();
        }
        BencodeValue value = DecodeAt(data, position, end, depth + 1);
        if (value.GetType() == BencodeType::None) {
            return BencodeValue();
        }
        // A key that repeats keeps the later value.
        dictionary.MutableDictionary()[key.Text()] = std::move(value);
        if (position >= end) {
            return BencodeValue();
        }
        if (data[position] == 'e') {
            ++position;
            return dictionary;
        }
    }
}

BencodeValue DecodeAt(const char* data, size_t& position, size_t end, int depth) {
    if (position >= end) {
        return BencodeValue();
    }
    switch (data[position]) {
    case 'i':
        return DecodeInteger(data, position, end);
    case 'l':
        return ListAt(data, position, end, depth);
    case 'd':
        // EntriesAt expects the 'd' to be consumed, whereas ListAt skips its own 'l'.
        ++position;
        return EntriesAt(data, position, end, depth);
    // Anything else must be the length of a string. A stray 'e' or other byte fails in
    // ScanInteger, since it is neither a digit nor '-'.
    default:
        return DecodeString(data, position, end);
    }
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool ScanInteger(const char* data, size_t start, size_t end, int64_t& value, size_t& stop) {
    constexpr size_t kMaxRun = 63;
    size_t position = start;
    if (position < end && (data[position] == '-' || IsDigit(data[position]))) {
        ++position;
        while (position < end && IsDigit(data[position])) {
            ++position;
        }
    }
    size_t run = position - start;
    if (run == 0 || run > kMaxRun) {
        return false;
    }
    // strtoll needs a terminating zero, which the input buffer need not have, and the copy also
    // keeps it from reading past the run.
    std::string digits(data + start, run);
    if (digits == "-") {
        value = 0;
    } else {
        // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
        // otherwise reject a good number.
        errno = 0;
        char* parsedEnd = nullptr;
        long long parsed = std::strtoll(digits.c_str(), &parsedEnd, 10);
        if (errno == ERANGE) {
            return false;
        }
        value = parsed;
    }
    stop = position;
    return true;
}

BencodeValue Decode(const char* data, size_t& position, size_t end) {
    return DecodeAt(data, position, end, 0);
}

// Skips the byte at position without looking at it and scans from the next one. For "i42e" at
// position 0 the scan stops at 3, where the 'e' is, and position becomes 4.
BencodeValue DecodeInteger(const char* data, size_t& position, size_t end) {
    if (position >= end) {
        return BencodeValue();
    }
    int64_t value = 0;
    size_t stop = 0;
    if (!ScanInteger(data, position + 1, end, value, stop) || stop >= end || data[stop] != 'e') {
        return BencodeValue();
    }
    position = stop + 1;
    return BencodeValue::FromInteger(value);
}

BencodeValue DecodeString(const char* data, size_t& position, size_t end) {
    int64_t length = 0;
    size_t stop = 0;
    if (position >= end || !ScanInteger(data, position, end, length, stop) || stop >= end || data[stop] != ':') {
        return BencodeValue();
    }
    // For "4:spam" at position 0, stop is 1, first is 2 and position ends at 6. Since stop is
    // below end, first is at most end and the subtraction in the next test cannot wrap. Comparing
    // the length with the bytes left also avoids an overflow that adding it to first could cause.
    size_t first = stop + 1;
    if (length < 0 || static_cast<uint64_t>(length) > end - first) {
        return BencodeValue();
    }
    position = first + static_cast<size_t>(length);
    return BencodeValue::FromText(std::string(data + first, static_cast<size_t>(length)));
}

BencodeValue DecodeList(const char* data, size_t& position, size_t end) {
    return ListAt(data, position, end, 0);
}

BencodeValue DecodeDictionary(const char* data, size_t& position, size_t end) {
    if (position >= end) {
        return BencodeValue();
    }
    ++position;  // 'd'
    return EntriesAt(data, position, end, 0);
}

BencodeValue DecodeDictionaryEntries(const char* data, size_t& position, size_t end) {
    return EntriesAt(data, position, end, 0);
}

std::string EncodeInteger(int64_t value) {
    return "i" + std::to_string(value) + "e";
}

std::string EncodeString(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

}  // namespace Bencode
