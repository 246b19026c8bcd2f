#pragma once
// Skin images in PNG, decoded on libpng into a top-down DIB section in BGRA order, colours
// premultiplied by their alpha.
#include <cstdint>
#include <string>

#include "Platform/Gdi/Gdi.h"

// The decoder's byte source.
class CRead {
public:
    virtual ~CRead() = default;
    // Bytes copied into the buffer, or -1 when nothing is left.
    virtual int Read(void* buffer, uint32_t count) = 0;
    virtual void Close() = 0;
};

class CReadFromBuffer : public CRead {
public:
    CReadFromBuffer(const void* data, uint32_t size) : m_data(static_cast<const uint8_t*>(data)), m_size(size) {}
    int Read(void* buffer, uint32_t count) override;
    void Close() override { m_data = nullptr; }

private:
    const uint8_t* m_data;
    uint32_t m_size;
    uint32_t m_position = 0;
};

// What went wrong inside the decoder; it ends at LoadPngFromBuffer.
class CPngLoadError {
public:
    explicit CPngLoadError(std::string message) : m_message(std::move(message)) {}
    const std::string& Message() const { return m_message; }

private:
    std::string m_message;
};

// Null when the source does not start with the PNG signature; throws CPngLoadError for a file
// that is broken or of a kind it does not take, having freed what it built. With a bitmap,
// hasAlpha (when given) says whether the file has alpha or a transparent colour (tRNS): the
// bitmap has 32 bits a pixel either way, so only the file tells.
HBITMAP LoadPng(CRead& source, bool* hasAlpha = nullptr);

// LoadPng on the block; every failure is a null result, its message reported (SkinBitmaps.h).
HBITMAP LoadPngFromBuffer(const void* data, uint32_t size, bool* hasAlpha = nullptr);
