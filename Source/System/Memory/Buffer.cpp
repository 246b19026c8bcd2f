/*
 * Moves, resizes and frees a single heap array, keeping size and pointer in step so that an empty
 * buffer is the pair 0 and null.
 */
#include "System/Memory/Buffer.h"

#include <algorithm>

#include "System/Memory/Memory.h"

namespace Halvorix::Util {

Buffer<0, unsigned char>::Buffer(Buffer&& other) noexcept : m_data(other.m_data) {
    other.m_data = {0, nullptr};
}

Buffer<0, unsigned char>& Buffer<0, unsigned char>::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        Release();
        m_data = other.m_data;
        other.m_data = {0, nullptr};
    }
    return *this;
}

void Buffer<0, unsigned char>::Resize(size_t newSize) {
    if (newSize == m_data.size) {
        return;
    }
    if (newSize == 0) {
        Release();
        return;
    }
    auto* storage = new unsigned char[newSize];
    // Copied before the old storage is freed; growing from empty copies 0 bytes, so MemCopy leaves
    // the null source alone.
    MemCopy(storage, m_data.data, std::min(m_data.size, newSize));
    delete[] m_data.data;
    m_data = {newSize, storage};
}

void Buffer<0, unsigned char>::Release() {
    delete[] m_data.data;
    m_data = {0, nullptr};
}

}  // namespace Halvorix::Util
