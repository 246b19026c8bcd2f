#pragma once
// The key of every name-keyed table of the script engine: an immutable byte string, either owned
// (a counted block from the core allocator, shared by copies) or borrowed (the caller's
// characters, for lookups that must not allocate). Keys compare byte for byte and hash with
// FNV-1a. The count is a plain integer: a key belongs to one table, used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>

class SharedString {
public:
    SharedString() = default;
    // An owned copy of the text.
    static SharedString Own(const char* text);
    static SharedString Own(const std::string& text) { return Own(text.c_str()); }
    // A key that points at the caller's characters.
    static SharedString Borrow(const char* text);

    SharedString(const SharedString& other);
    SharedString& operator=(const SharedString& other);
    ~SharedString() { Release(); }

    void Release();
    const char* Text() const { return m_text; }
    bool IsOwned() const { return m_block != nullptr; }
    uint32_t ReferenceCount() const;

    bool operator==(const SharedString& other) const;
    struct Hash {
        size_t operator()(const SharedString& key) const;
    };

private:
    const char* m_text = "";
    uint32_t* m_block = nullptr;
};
