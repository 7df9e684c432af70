#include "kernels/tint.h"

#include <algorithm>
#include <cstring>

namespace vexo::kernels {
namespace {

void store(std::uint8_t* pixel, std::uint32_t packed) { std::memcpy(pixel, &packed, sizeof packed); }

// Byte masks: any nonzero byte is set. Zero runs are skipped eight bytes at a time.
void paint_byte_row(std::uint8_t* out, const std::uint8_t* row, std::size_t n, std::uint32_t packed) {
    std::size_t x = 0;
    for (; x + 8 <= n; x += 8) {
        std::uint64_t word;
        std::memcpy(&word, row + x, sizeof word);
        if (word == 0) continue;
        for (std::size_t k = 0; k < 8; ++k)
            if (row[x + k]) store(out + 4 * (x + k), packed);
    }
    for (; x < n; ++x)
        if (row[x]) store(out + 4 * x, packed);
}

// Floating-point masks: set where the value is greater than 0 (NaN is not).
template <class T>
void paint_float_row(std::uint8_t* out, const T* row, std::size_t n, std::uint32_t packed) {
    for (std::size_t x = 0; x < n; ++x)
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
                paint_byte_row(out, static_cast<const std::uint8_t*>(mask.data) + y * mask.cols, cols, packed);
                break;
            case ElementType::Float32:
                paint_float_row(out, static_cast<const float*>(mask.data) + y * mask.cols, cols, packed);
                break;
            case ElementType::Float64:
                paint_float_row(out, static_cast<const double*>(mask.data) + y * mask.cols, cols, packed);
                break;
        }
    }
}

}  // namespace vexo::kernels
