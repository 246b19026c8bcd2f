#pragma once
// A growable byte buffer that owns its heap storage (operator new[] and delete[]).
#include <cstddef>

namespace Halvorix::Util {

namespace BufferPrivate {

template <class T, size_t InlineSize>
struct BufferData;

template <>
struct BufferData<unsigned char, 0> {
    size_t size;          // bytes
    unsigned char* data;  // null when empty
};

}  // namespace BufferPrivate

template <size_t InlineSize, class T>
class Buffer;

template <>
class Buffer<0, unsigned char> {
public:
    Buffer() = default;
    ~Buffer() { Release(); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;

    // 0 frees the storage; the current size changes nothing; any other size moves the first
    // min(old, new) bytes into new storage, leaving the rest as operator new[] returned it.
    void Resize(size_t newSize);
    // Frees the storage; the buffer is empty afterwards.
    void Release();

    size_t Size() const { return m_data.size; }
    unsigned char* Data() { return m_data.data; }
    const unsigned char* Data() const { return m_data.data; }

private:
    BufferPrivate::BufferData<unsigned char, 0> m_data = {0, nullptr};
};

}  // namespace Halvorix::Util
