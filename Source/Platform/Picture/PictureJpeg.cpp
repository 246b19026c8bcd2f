// JPEG files through libjpeg (libjpeg-turbo), into RGB pixels.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "Platform/Picture/PictureLoader.h"

namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    jmp_buf escape;
};

[[noreturn]] void Fail(j_common_ptr info) {
    longjmp(reinterpret_cast<ErrorManager*>(info->err)->escape, 1);
}

// Warnings of damaged files stay quiet: the picture decodes as far as it goes.
void Quiet(j_common_ptr, int) {}

}  // namespace

bool Platform::DecodeJpeg(const uint8_t* bytes, size_t size, Picture* picture) {
    if (!bytes || !picture || size < 3)
        return false;
    jpeg_decompress_struct info;
    ErrorManager errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = Fail;
    errors.base.emit_message = Quiet;
    jpeg_create_decompress(&info);
    // libjpeg keeps its working memory below this (progressive files of huge pictures).
    info.mem->max_memory_to_use = 256L << 20;
    volatile bool decoded = false;
    // Only plain data lives between setjmp and a longjmp: the rows go straight into the picture,
    // whose storage is set before the first call that may fail after it.
    if (setjmp(errors.escape) == 0) {
        jpeg_mem_src(&info, bytes, static_cast<unsigned long>(size));
        if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK && info.image_width > 0 &&
            int64_t(info.image_width) * info.image_height <= kMaxPicturePixels) {
            picture->pixels.assign(size_t(info.image_width) * info.image_height, 0);
            info.out_color_space = JCS_EXT_BGRX;
            jpeg_start_decompress(&info);
            picture->width = int32_t(info.output_width);
            picture->height = int32_t(info.output_height);
            while (info.output_scanline < info.output_height) {
                JSAMPROW row = reinterpret_cast<JSAMPROW>(picture->pixels.data() +
                                                          size_t(info.output_scanline) * info.output_width);
                jpeg_read_scanlines(&info, &row, 1);
            }
            jpeg_finish_decompress(&info);
            decoded = true;
        }
    }
    jpeg_destroy_decompress(&info);
    if (decoded) {
        for (uint32_t& pixel : picture->pixels)
            pixel &= 0x00FFFFFFu;
    }
    return decoded;
}
