#include "kernels/tint.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vexo::kernels {
namespace {

void store(std::uint8_t* pixel, std::uint32_t packed) { std::memcpy(pixel, &packed, sizeof packed); }

// The colour's four bytes as one pixel word.
std::uint32_t packed_of(Rgba color) {
    std::uint32_t packed;
    std::memcpy(&packed, color.data(), sizeof packed);
    return packed;
}

constexpr std::size_t kChunk = 32;

// Whether any of the chunk's values is greater than 0 (NaN is not).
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

#if defined(__SSE2__)

// Four pixels take `color` where the 32-bit lanes of `select` are all ones.
void blend4(std::uint8_t* out, __m128i select, __m128i color) {
    auto* p = reinterpret_cast<__m128i*>(out);
    const __m128i kept = _mm_andnot_si128(select, _mm_loadu_si128(p));
    _mm_storeu_si128(p, _mm_or_si128(kept, _mm_and_si128(select, color)));
}

// Byte masks: 16 values per step, each nonzero byte widened to a 32-bit lane.
template <>
void paint_row(std::uint8_t* out, const std::uint8_t* row, std::size_t n, std::uint32_t packed) {
    const __m128i color = _mm_set1_epi32(static_cast<int>(packed));
    const __m128i zero = _mm_setzero_si128();
    std::size_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m128i is_zero = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)), zero);
        if (_mm_movemask_epi8(is_zero) == 0xFFFF) continue;
        const __m128i set = _mm_xor_si128(is_zero, _mm_set1_epi8(-1));
        const __m128i low = _mm_unpacklo_epi8(set, set), high = _mm_unpackhi_epi8(set, set);
        blend4(out + 4 * x, _mm_unpacklo_epi16(low, low), color);
        blend4(out + 4 * x + 16, _mm_unpackhi_epi16(low, low), color);
        blend4(out + 4 * x + 32, _mm_unpacklo_epi16(high, high), color);
        blend4(out + 4 * x + 48, _mm_unpackhi_epi16(high, high), color);
    }
    for (; x < n; ++x)
        if (row[x] > 0) store(out + 4 * x, packed);
}

// float32 masks: the > 0 comparison already yields 32-bit lanes (false for NaN).
template <>
void paint_row(std::uint8_t* out, const float* row, std::size_t n, std::uint32_t packed) {
    const __m128i color = _mm_set1_epi32(static_cast<int>(packed));
    const __m128 zero = _mm_setzero_ps();
    std::size_t x = 0;
    for (; x + 4 <= n; x += 4) {
        const __m128 positive = _mm_cmpgt_ps(_mm_loadu_ps(row + x), zero);
        if (_mm_movemask_ps(positive) == 0) continue;
        blend4(out + 4 * x, _mm_castps_si128(positive), color);
    }
    for (; x < n; ++x)
        if (row[x] > 0.0f) store(out + 4 * x, packed);
}

#endif

}  // namespace

void fill(const RgbaView& image, Rgba color) {
    const std::uint32_t packed = packed_of(color);
    const std::size_t count = image.width * image.height;
    for (std::size_t i = 0; i < count; ++i) store(image.pixels + 4 * i, packed);
}

void paint(const RgbaView& image, const MaskView& mask, Rgba color) {
    const std::uint32_t packed = packed_of(color);
    // Every value > 0 is nonzero, so only the nonzero rectangle needs painting
    // (a mask holding NaN or infinity is walked whole).
    Bounds region;
    if (!nonzero_bounds(mask, region)) region = full_bounds(mask);
    region = overlap(region, {0, image.height, 0, image.width});
    const std::size_t x0 = region.col_begin, cols = region.col_end - region.col_begin;
    for (std::size_t y = region.row_begin; y < region.row_end; ++y) {
        std::uint8_t* out = image.pixels + 4 * (y * image.width + x0);
        const std::size_t at = y * mask.cols + x0;
        switch (mask.type) {
            case ElementType::Bool:
            case ElementType::UInt8:
                paint_row(out, static_cast<const std::uint8_t*>(mask.data) + at, cols, packed);
                break;
            case ElementType::Float32:
                paint_row(out, static_cast<const float*>(mask.data) + at, cols, packed);
                break;
            case ElementType::Float64:
                paint_row(out, static_cast<const double*>(mask.data) + at, cols, packed);
                break;
        }
    }
}

}  // namespace vexo::kernels
