/*
 * Finds where a mask is nonzero and counts its set elements, alone or together with a second mask.
 * The public functions switch on the element type: one-byte masks go to byte helpers, which exist
 * as SSE2 and as plain loops with equal results, and float masks go to templates. Functions taking
 * two masks use the type and column count of the first for both, so the condition that pairable()
 * tests has to hold before they are called. Masks are only read, and no state survives a call.
 */
#include "kernels/masks.h"

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vexo::kernels {
namespace {

#if defined(__SSE2__)

// Unaligned load, because rows and regions can start at any address.
__m128i load16(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Bit k set when byte k of the 16 is zero.
unsigned zero_bytes(__m128i v) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
}

// ORs four 16-byte blocks into one, so a single comparison settles all 64 bytes. The caller must
// make sure that 64 bytes can be read.
bool block_is_zero(const std::uint8_t* p) {  // 64 bytes
    const __m128i any = _mm_or_si128(_mm_or_si128(load16(p), load16(p + 16)), _mm_or_si128(load16(p + 32), load16(p + 48)));
    return zero_bytes(any) == 0xFFFF;
}

// Index of the first nonzero byte, or n.
std::size_t first_nonzero_byte(const std::uint8_t* p, std::size_t n) {
    // Skips in steps of 64, then 16, then 1; each loop starts only if its full step still fits, so
    // nothing past n is read.
    std::size_t i = 0;
    while (i + 64 <= n && block_is_zero(p + i)) i += 64;
    for (; i + 16 <= n; i += 16) {
        // The XOR turns the map of zero bytes into one of nonzero bytes, and its lowest set bit is
        // the first such byte. If byte 3 is the first nonzero one, bit 3 is the lowest and the
        // result is i + 3.
        if (const unsigned nonzero = zero_bytes(load16(p + i)) ^ 0xFFFFu) return i + std::countr_zero(nonzero);
    }
    for (; i < n; ++i)
        if (p[i]) return i;
    return n;
}

// One past the last nonzero byte, or 0.
std::size_t last_nonzero_end(const std::uint8_t* p, std::size_t n) {
    // `i` is the exclusive end of the part not yet ruled out, so each load starts below it, at i -
    // 64 or i - 16.
    std::size_t i = n;
    while (i >= 64 && block_is_zero(p + i - 64)) i -= 64;
    for (; i >= 16; i -= 16) {
        // The highest set bit marks the last nonzero byte. If that is byte 3, countl_zero of the
        // 32-bit value is 28, and 32 - 28 = 4 is one past it.
        if (const unsigned nonzero = zero_bytes(load16(p + i - 16)) ^ 0xFFFFu)
            return i - 16 + (32 - std::countl_zero(nonzero));
    }
    for (; i > 0; --i)
        if (p[i - 1]) return i;
    return 0;
}

// Byte-wise product modulo 256 (SSE2 multiplies 16-bit lanes only).
__m128i multiply_bytes(__m128i a, __m128i b) {
    const __m128i low_mask = _mm_set1_epi16(0x00FF);
    // The low byte of a 16-bit product depends only on the low bytes of its factors, so the even
    // bytes need no masking beforehand.
    const __m128i even = _mm_and_si128(_mm_mullo_epi16(a, b), low_mask);
    // The odd bytes are shifted down, multiplied and shifted back up, which also drops everything
    // above the low byte: 16 * 16 = 256 leaves 0.
    const __m128i odd = _mm_slli_epi16(_mm_mullo_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)), 8);
    return _mm_or_si128(even, odd);
}

// Zero lanes of a value from the two 16-byte inputs; counted by subtracting
// the all-ones compare results in byte accumulators, emptied every 255 steps.
template <class ZeroLanes>
std::size_t count_zero_lanes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::size_t& done,
                             ZeroLanes zero_lanes) {
    std::size_t total = 0;
    std::size_t i = 0;
    while (i + 16 <= n) {
        __m128i counts = _mm_setzero_si128();
        // A byte lane gains at most 1 per step, so 255 steps are the most it can hold; one more
        // would wrap it to 0. Subtracting the compare result 0xFF, that is -1, adds 1.
        for (int step = 0; step < 255 && i + 16 <= n; ++step, i += 16)
            counts = _mm_sub_epi8(counts, zero_lanes(load16(a + i), load16(b + i)));
        // Adds the sixteen byte counters into two sums, one per 8-byte half. Each is at most 8 *
        // 255 = 2040, so reading the low 32 bits loses nothing.
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        total += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
    // Reports how many bytes the 16-byte steps covered; the caller has to handle the remaining
    // ones, at most 15.
    done = i;
    return total;
}

// Positions where the byte product (uint8) or logical and (bool) is nonzero.
std::size_t byte_product_count(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, bool logical) {
    const __m128i zero = _mm_setzero_si128();
    std::size_t done = 0;
    std::size_t zeros = 0;
    // The two modes differ for bytes such as 16 and 16: both are nonzero, but their product modulo
    // 256 is 0.
    if (logical) {
        zeros = count_zero_lanes(a, b, n, done, [zero](__m128i x, __m128i y) {
            return _mm_or_si128(_mm_cmpeq_epi8(x, zero), _mm_cmpeq_epi8(y, zero));
        });
    } else {
        zeros = count_zero_lanes(a, b, n, done,
                                 [zero](__m128i x, __m128i y) { return _mm_cmpeq_epi8(multiply_bytes(x, y), zero); });
    }
    // The vector part counted zeros, so the nonzero positions are the rest of the `done` bytes.
    // The loop below adds the tail one byte at a time.
    std::size_t count = done - zeros;
    for (std::size_t i = done; i < n; ++i)
        count += logical ? (a[i] != 0 && b[i] != 0) : static_cast<std::uint8_t>(a[i] * b[i]) != 0;
    return count;
}

std::size_t byte_nonzero_count(const std::uint8_t* p, std::size_t n) {
    std::size_t done = 0;
    const __m128i zero = _mm_setzero_si128();
    // A single mask is passed as both inputs, and the lambda ignores the second.
    const std::size_t zeros =
        count_zero_lanes(p, p, n, done, [zero](__m128i x, __m128i) { return _mm_cmpeq_epi8(x, zero); });
    std::size_t count = done - zeros;
    for (std::size_t i = done; i < n; ++i) count += p[i] != 0;
    return count;
}

#else

std::size_t first_nonzero_byte(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i]) return i;
    return n;
}

std::size_t last_nonzero_end(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = n; i > 0; --i)
        if (p[i - 1]) return i;
    return 0;
}

// The cast cuts the int product back to one byte, so it wraps exactly as the vector version does.
std::size_t byte_product_count(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, bool logical) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
        count += logical ? (a[i] != 0 && b[i] != 0) : static_cast<std::uint8_t>(a[i] * b[i]) != 0;
    return count;
}

std::size_t byte_nonzero_count(const std::uint8_t* p, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) count += p[i] != 0;
    return count;
}

#endif

// Rows must arrive in ascending order: row_begin is fixed by the first one and row_end simply
// follows the latest. `first` and `end` describe a row that has at least one set element.
void include_row(Bounds& b, std::size_t row, std::size_t first, std::size_t end) {
    if (b.row_begin == b.row_end) {
        b = {row, row + 1, first, end};
        return;
    }
    b.row_end = row + 1;
    b.col_begin = std::min(b.col_begin, first);
    b.col_end = std::max(b.col_end, end);
}

Bounds byte_bounds(const std::uint8_t* data, std::size_t rows, std::size_t cols) {
    Bounds b;
    // Leading and trailing empty rows are skipped as one contiguous run each.
    const std::size_t total = rows * cols;
    const std::size_t first_set = first_nonzero_byte(data, total);
    // Also the exit for a mask without elements, so the divisions by `cols` below never see 0.
    if (first_set == total) return b;
    // Converts the exclusive end back to an index into `data` and then to a row. With 10 columns
    // and set bytes from index 23 to 47, the search returns 25, 25 + 23 - 1 = 47, and the rows run
    // from 2 to 4.
    const std::size_t last_row = (last_nonzero_end(data + first_set, total - first_set) + first_set - 1) / cols;
    for (std::size_t r = first_set / cols; r <= last_row; ++r) {
        const std::uint8_t* row = data + r * cols;
        const std::size_t first = first_nonzero_byte(row, cols);
        if (first == cols) continue;
        // The second search starts at `first`, so its result is relative and `first` is added
        // back.
        include_row(b, r, first, last_nonzero_end(row + first, cols - first) + first);
    }
    return b;
}

// Supplies the unsigned integer of the same size as T and the exponent bits of its IEEE format.
template <class T>
struct FloatBits;
template <>
struct FloatBits<float> {
    using Word = std::uint32_t;
    static constexpr Word exponent = 0x7f800000u;
};
template <>
struct FloatBits<double> {
    using Word = std::uint64_t;
    static constexpr Word exponent = 0x7ff0000000000000ull;
};

// Works on the bit patterns so the row scan vectorises: a value is nonzero
// when any bit but the sign is set, and not finite when its exponent is all ones.
template <class T>
bool float_bounds(const T* data, std::size_t rows, std::size_t cols, Bounds& out) {
    using Bits = FloatBits<T>;
    using Word = typename Bits::Word;
    // All bits except the sign, so -0.0 counts as zero while the smallest subnormal counts as
    // nonzero.
    constexpr Word magnitude = ~(Word{1} << (sizeof(Word) * 8 - 1));
    Bounds b;
    for (std::size_t r = 0; r < rows; ++r) {
        const T* row = data + r * cols;
        const auto bits = [row](std::size_t c) { return std::bit_cast<Word>(row[c]); };
        Word any = 0;
        Word non_finite = 0;
        for (std::size_t c = 0; c < cols; ++c) {
            any |= bits(c) & magnitude;
            non_finite |= static_cast<Word>((bits(c) & Bits::exponent) == Bits::exponent);
        }
        // An infinity or NaN ends the scan with false, and `out` keeps what the caller had in it.
        // The check comes before the zero test so that the row is not taken into the bounds.
        if (non_finite) return false;
        if (!any) continue;
        // Neither this loop nor the one for `end` has a limit; `any` has shown that the row holds
        // a nonzero value.
        std::size_t first = 0;
        while ((bits(first) & magnitude) == 0) ++first;
        std::size_t end = cols;
        while ((bits(end - 1) & magnitude) == 0) --end;
        include_row(b, r, first, end);
    }
    out = b;
    return true;
}

// The test is passed in as a callable returning 0 or 1, so the product count and the logical count
// share one loop. Both masks are stepped by the columns of `a`.
template <class T, class Op>
std::size_t count_region(const MaskView& a, const MaskView& b, const Bounds& region, Op product_nonzero) {
    const auto* pa = static_cast<const T*>(a.data);
    const auto* pb = static_cast<const T*>(b.data);
    std::size_t total = 0;
    for (std::size_t r = region.row_begin; r < region.row_end; ++r) {
        const T* ra = pa + r * a.cols;
        const T* rb = pb + r * a.cols;
        unsigned row_count = 0;
        for (std::size_t c = region.col_begin; c < region.col_end; ++c) row_count += product_nonzero(ra[c], rb[c]);
        total += row_count;
    }
    return total;
}

// Negative values and NaN count, as both differ from zero; -0.0 does not.
template <class T>
std::size_t count_nonzero_of(const T* data, std::size_t n) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += data[i] != T(0);
    return total;
}

// byte_product_count() over a rectangle of two one-byte masks of one shape.
std::size_t byte_region_count(const MaskView& a, const MaskView& b, const Bounds& region, bool logical) {
    const auto* pa = static_cast<const std::uint8_t*>(a.data);
    const auto* pb = static_cast<const std::uint8_t*>(b.data);
    const std::size_t width = region.col_end - region.col_begin;
    // A region as wide as the mask has no gaps between its rows and can be counted in one call,
    // which leaves at most one short tail instead of one per row.
    if (width == a.cols)  // whole rows: one contiguous run
        return byte_product_count(pa + region.row_begin * a.cols, pb + region.row_begin * a.cols,
                                  (region.row_end - region.row_begin) * a.cols, logical);
    std::size_t total = 0;
    for (std::size_t r = region.row_begin; r < region.row_end; ++r) {
        const std::size_t offset = r * a.cols + region.col_begin;
        total += byte_product_count(pa + offset, pb + offset, width, logical);
    }
    return total;
}

bool one_byte(ElementType type) { return type == ElementType::Bool || type == ElementType::UInt8; }

// Gathers count and rectangle together; `first` and `last` are per row and widen the rectangle
// only if the row had a hit.
template <class T>
std::size_t positive_extent_of(const T* data, std::size_t rows, std::size_t cols, Bounds& out) {
    std::size_t count = 0;
    Bounds found{rows, 0, cols, 0};
    for (std::size_t r = 0; r < rows; ++r) {
        const T* row = data + r * cols;
        std::size_t first = cols, last = 0, in_row = 0;
        for (std::size_t c = 0; c < cols; ++c) {
            // The negation sends NaN down the skipping path; `row[c] <= T(0)` would let it through
            // as positive.
            if (!(row[c] > T(0))) continue;
            if (first == cols) first = c;
            last = c;
            ++in_row;
        }
        if (in_row == 0) continue;
        count += in_row;
        if (found.row_begin == rows) found.row_begin = r;
        found.row_end = r + 1;
        if (first < found.col_begin) found.col_begin = first;
        if (last + 1 > found.col_end) found.col_end = last + 1;
    }
    out = count ? found : Bounds{};
    return count;
}

}  // namespace

Bounds full_bounds(const MaskView& mask) { return {0, mask.rows, 0, mask.cols}; }

// Rows 0..3 and 5..8 would give begin 5 and end 3. Returning the default rectangle instead keeps
// callers that subtract begin from end from wrapping an unsigned value.
Bounds overlap(const Bounds& a, const Bounds& b) {
    Bounds o{std::max(a.row_begin, b.row_begin), std::min(a.row_end, b.row_end), std::max(a.col_begin, b.col_begin),
             std::min(a.col_end, b.col_end)};
    if (o.empty()) return {};
    return o;
}

// The result says whether `out` can be used, not whether anything was found: a mask of zeros
// returns true with an empty rectangle. One-byte masks always succeed, float masks fail on a NaN
// or infinity.
bool nonzero_bounds(const MaskView& mask, Bounds& out) {
    switch (mask.type) {
        case ElementType::Bool:
        case ElementType::UInt8:
            out = byte_bounds(static_cast<const std::uint8_t*>(mask.data), mask.rows, mask.cols);
            return true;
        case ElementType::Float32:
            return float_bounds(static_cast<const float*>(mask.data), mask.rows, mask.cols, out);
        case ElementType::Float64:
            return float_bounds(static_cast<const double*>(mask.data), mask.rows, mask.cols, out);
    }
    return false;
}

std::size_t nonzero_count(const MaskView& mask) {
    const std::size_t n = mask.rows * mask.cols;
    switch (mask.type) {
        case ElementType::Bool:
        case ElementType::UInt8:
            return byte_nonzero_count(static_cast<const std::uint8_t*>(mask.data), n);
        case ElementType::Float32:
            return count_nonzero_of(static_cast<const float*>(mask.data), n);
        case ElementType::Float64:
            return count_nonzero_of(static_cast<const double*>(mask.data), n);
    }
    return 0;
}

std::size_t nonzero_count(const MaskView& mask, const Bounds& region) {
    // Returns before the width is computed, as the subtraction could wrap for an empty region.
    if (region.empty()) return 0;
    std::size_t total = 0;
    for (std::size_t r = region.row_begin; r < region.row_end; ++r) {
        const std::size_t width = region.col_end - region.col_begin;
        const std::size_t offset = r * mask.cols + region.col_begin;
        switch (mask.type) {
            case ElementType::Bool:
            case ElementType::UInt8:
                total += byte_nonzero_count(static_cast<const std::uint8_t*>(mask.data) + offset, width);
                break;
            case ElementType::Float32:
                total += count_nonzero_of(static_cast<const float*>(mask.data) + offset, width);
                break;
            case ElementType::Float64:
                total += count_nonzero_of(static_cast<const double*>(mask.data) + offset, width);
                break;
        }
    }
    return total;
}

// Counts products rather than pairs. Two floats of 1e-30 multiply to 0 and are left out, whereas 0
// times infinity is NaN and is counted. For uint8 the product wraps modulo 256; for bool it is a
// logical and.
std::size_t product_nonzero_count(const MaskView& a, const MaskView& b, const Bounds& region) {
    if (region.empty()) return 0;
    switch (a.type) {
        case ElementType::Bool:
        case ElementType::UInt8:
            return byte_region_count(a, b, region, a.type == ElementType::Bool);
        case ElementType::Float32:
            return count_region<float>(a, b, region,
                                       [](float x, float y) { return static_cast<unsigned>(x * y != 0.0f); });
        case ElementType::Float64:
            return count_region<double>(a, b, region,
                                        [](double x, double y) { return static_cast<unsigned>(x * y != 0.0); });
    }
    return 0;
}

// Bool and uint8 may be mixed because both are read as bytes; float types must match exactly, as
// must the shape.
bool pairable(const MaskView& a, const MaskView& b) {
    const bool same_type = a.type == b.type || (one_byte(a.type) && one_byte(b.type));
    return same_type && a.rows == b.rows && a.cols == b.cols;
}

std::size_t both_nonzero_count(const MaskView& a, const MaskView& b, const Bounds& region) {
    if (region.empty()) return 0;
    switch (a.type) {
        case ElementType::Bool:
        case ElementType::UInt8:
            // `true` selects the logical test for uint8 as well, so 16 and 16 count here although
            // their wrapped product is 0.
            return byte_region_count(a, b, region, true);
        case ElementType::Float32:
            return count_region<float>(a, b, region,
                                       [](float x, float y) { return static_cast<unsigned>(x != 0.0f && y != 0.0f); });
        case ElementType::Float64:
            return count_region<double>(a, b, region,
                                        [](double x, double y) { return static_cast<unsigned>(x != 0.0 && y != 0.0); });
    }
    return 0;
}

std::size_t positive_extent(const MaskView& mask, Bounds& out) {
    switch (mask.type) {
        case ElementType::Bool:
        case ElementType::UInt8:  // unsigned: positive means nonzero
            // Clears `out` on both ways of finding nothing, so a count of 0 comes with an empty
            // rectangle.
            if (!nonzero_bounds(mask, out) || out.empty()) {
                out = Bounds{};
                return 0;
            }
            // Everything outside the rectangle is zero, so counting inside it gives the total for
            // the whole mask.
            return nonzero_count(mask, out);
        case ElementType::Float32:
            return positive_extent_of(static_cast<const float*>(mask.data), mask.rows, mask.cols, out);
        case ElementType::Float64:
            return positive_extent_of(static_cast<const double*>(mask.data), mask.rows, mask.cols, out);
    }
    return 0;
}

}  // namespace vexo::kernels
