#include "kernels/tint.h"

#include <algorithm>
#include <cstring>

namespace vexo::kernels {
namespace {

void store(std::uint8_t* pixel, std::uint32_t packed) { std::memcpy(pixel, &packed, sizeof packed); }

constexpr std::size_t kChunk = 32;

// Whether any of the chunk's values is greater than 0 (for bytes: nonzero;
// NaN is not greater than 0).
bool any_positive(const std::uint8_t* values) {
    std::uint64_t words[kChunk / 8];
    std::memcpy(words, values, sizeof words);
    return (words[0] | words[1] | words[2] | words[3]) != 0;
}

template <class T>
bool any_positive(const T* values) {
    unsigned any = 0;
    for (std::size_t k = 0; k < kChunk; ++k) any |= static_cast<unsigned>(values[k] > T(0));
    return any != 0;
}

// Paints one row where its values are greater than 0: chunks without such a
// value are skipped after one test, the others are blended branch-free.
template <class T>
void paint_row(std::uint8_t* out, const T* row, std::size_t n, std::uint32_t packed) {
    std::size_t x = 0;
    for (; x + kChunk <= n; x += kChunk) {
        if (!any_positive(row + x)) continue;
        std::uint32_t pixels[kChunk];
        std::memcpy(pixels, out + 4 * x, sizeof pixels);
        for (std::size_t k = 0; k < kChunk; ++k) pixels[k] = row[x + k] > T(0) ? packed : pixels[k];
        std::memcpy(out + 4 * x, pixels, sizeof pixels);
    }
    for (; x < n; ++x)
        if (row[x] > T(0)) store(out + 4 * x, packed);
}

}  // namespace

void fill(const RgbaView& image, Rgba color) {
    std::uint32_t packed;
    std::memcpy(&packed, color.data(), sizeof packed);
    const std::size_t count = image.width * image.height;
    for (std::size_t i = 0; i < count; ++i) store(image.pixels + 4 * i, packed);
}

void paint(const RgbaView& image, const MaskView& mask, Rgba color) {
    std::uint32_t packed;
    std::memcpy(&packed, color.data(), sizeof packed);
    const std::size_t rows = std::min(mask.rows, image.height);
    const std::size_t cols = std::min(mask.cols, image.width);
    for (std::size_t y = 0; y < rows; ++y) {
        std::uint8_t* out = image.pixels + 4 * y * image.width;
        switch (mask.type) {
            case ElementType::Bool:
            case ElementType::UInt8:
                paint_row(out, static_cast<const std::uint8_t*>(mask.data) + y * mask.cols, cols, packed);
                break;
            case ElementType::Float32:
                paint_row(out, static_cast<const float*>(mask.data) + y * mask.cols, cols, packed);
                break;
            case ElementType::Float64:
                paint_row(out, static_cast<const double*>(mask.data) + y * mask.cols, cols, packed);
                break;
        }
    }
}

}  // namespace vexo::kernels
