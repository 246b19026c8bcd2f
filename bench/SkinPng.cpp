// Decoding the launcher skin's PNG pictures (a window background and its button states, with
// alpha) into premultiplied bitmaps, beside netpbm's pngtopnm decoding the same files (one
// program run per file, as a user of the tool would have it).
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Shared/SkinHandling/SkinPng.h"
#include "Support/BenchMain.h"

namespace {

// Compares an in-process PNG decoder with an external program on one set of generated pictures.
// Each picture is kept both as a file, which the program reads, and as the same encoded bytes in
// memory, which the library call reads. The set is created on first use and shared by both
// benchmarks, and both report throughput from its total encoded size.
struct SkinPicture {
    std::string path;
    std::vector<uint8_t> bytes;
};

// An RGBA picture with gradients and a soft edge, written by libpng.
SkinPicture MakePicture(const std::string& name, int width, int height) {
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
            // Scales the column to 0..254: at width 800, x = 799 gives 203745 / 800 = 254.
            p[0] = uint8_t(x * 255 / width);
            p[1] = uint8_t(y * 255 / height);
            p[2] = uint8_t((x ^ y) & 0xFF);
            // Alpha rises over the first 8 pixels from the left and top edges by the smaller
            // coordinate: x = 3, y = 20 gives 96, and 7 gives 224. Everything further in is
            // opaque.
            p[3] = uint8_t(x < 8 || y < 8 ? 32 * (x < y ? x : y) : 255);
        }
    }
    // libpng's simplified API needs the structure zeroed and its version set before use.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = uint32_t(width);
    image.height = uint32_t(height);
    image.format = PNG_FORMAT_RGBA;
    SkinPicture picture{BenchSupport::ScratchFolder() + "/" + name, {}};
    // Row stride 0 tells libpng that the rows are tightly packed; RGBA needs no colour map, hence
    // the final null.
    if (!png_image_write_to_file(&image, picture.path.c_str(), 0, pixels.data(), 0, nullptr))
        std::abort();
    std::ifstream in(picture.path, std::ios::binary);
    picture.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return picture;
}

const std::vector<SkinPicture>& Skin() {
    static const std::vector<SkinPicture> pictures = {
        MakePicture("background_frame.png", 800, 600), MakePicture("btn_play_off.png", 190, 38),
        MakePicture("btn_play_over.png", 190, 38),     MakePicture("btn_play_down.png", 190, 38),
        MakePicture("progress_full.png", 600, 24),     MakePicture("progress_empty.png", 600, 24),
    };
    return pictures;
}

// Sums compressed sizes, so the reported rate is PNG bytes consumed, not pixels produced.
int64_t SkinBytes() {
    int64_t total = 0;
    for (const SkinPicture& picture : Skin())
        total += int64_t(picture.bytes.size());
    return total;
}

void DecodeSkin(benchmark::State& state) {
    for (auto _ : state) {
        for (const SkinPicture& picture : Skin()) {
            HBITMAP bitmap = LoadPngFromBuffer(picture.bytes.data(), uint32_t(picture.bytes.size()));
            if (!bitmap)
                state.SkipWithError("a skin picture did not decode");
            benchmark::DoNotOptimize(bitmap);
            // Each decoded bitmap belongs to this loop and is released at once, so handles do not
            // pile up over the iterations.
            DeleteObject(bitmap);
        }
    }
    state.SetBytesProcessed(state.iterations() * SkinBytes());
}
BENCHMARK(DecodeSkin)->Unit(benchmark::kMillisecond)->UseRealTime();

void DecodeSkinWithPngToPnm(benchmark::State& state) {
    std::string command;
    for (const SkinPicture& picture : Skin())
        command += "pngtopnm '" + picture.path + "' > /dev/null && ";
    // Every command ends in "&& ", so "true" completes the chain, which succeeds only if all the
    // decodes do.
    command += "true";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("pngtopnm failed");
    }
    state.SetBytesProcessed(state.iterations() * SkinBytes());
}
// Real time is needed because the decoding happens in child processes, outside this process's own
// CPU time.
BENCHMARK(DecodeSkinWithPngToPnm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
