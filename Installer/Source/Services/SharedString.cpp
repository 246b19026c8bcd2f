/*
 * Builds and counts the text keys. Own puts a count and the characters into one block, copying
 * raises the count and Release lowers it, freeing the block at zero. Borrow keeps just the
 * caller's pointer, so those characters must outlive the key and its copies.
 */
#include "Services/SharedString.h"

#include <cstring>

#include "System/Hash/Hash.h"
#include "System/Memory/Memory.h"

SharedString SharedString::Own(const char* text) {
    if (!text) {
        text = "";
    }
    size_t length = strlen(text);
    // Four bytes hold the count and one the terminator: "abc" asks for 11 bytes and fills 8.
    void* block = Memory::Allocate(length + 8, 0, __FILE__, __LINE__, "SharedString");
    SharedString key;
    key.m_block = static_cast<uint32_t*>(block);
    *key.m_block = 1;
    char* characters = reinterpret_cast<char*>(key.m_block + 1);
    memcpy(characters, text, length + 1);
    key.m_text = characters;
    return key;
}

SharedString SharedString::Borrow(const char* text) {
    SharedString key;
    key.m_text = text ? text : "";
    return key;
}

SharedString::SharedString(const SharedString& other) : m_text(other.m_text), m_block(other.m_block) {
    if (m_block) {
        ++*m_block;
    }
}

SharedString& SharedString::operator=(const SharedString& other) {
    if (other.m_block) {
        ++*other.m_block;
    }
    Release();
    m_text = other.m_text;
    m_block = other.m_block;
    return *this;
}

void SharedString::Release() {
    if (m_block && --*m_block == 0) {
        Memory::Free(m_block, 0, __FILE__, __LINE__, "SharedString");
    }
    m_block = nullptr;
    m_text = "";
}

uint32_t SharedString::ReferenceCount() const {
    return m_block ? *m_block : 0;
}

// Compares characters, not pointers, so a borrowed key matches an owned one.
bool SharedString::operator==(const SharedString& other) const {
    return strcmp(m_text, other.m_text) == 0;
}

size_t SharedString::Hash::operator()(const SharedString& key) const {
    return ::Hash::FNV1a(key.Text());
}
