/*
 * Counts the set elements of one mask, or the positions set in two masks at once, after choosing a
 * typed loop from the element type. For one-byte masks positive_extent lets nonzero_bounds find
 * the rectangle and then counts inside it, while float masks get both from a single scan. Neither
 * function changes its masks.
 */
#include "kernels/mask_sets.h"

#include <cstdint>

namespace vexo::kernels {
namespace {

template <class T>
std::size_t positive_extent_of(const T* data, std::size_t rows, std::size_t cols, Bounds& out) {
    std::size_t count = 0;
    // Starts inverted, begins at the far end and ends at 0, so the first row with a hit sets every
    // edge.
    Bounds found{rows, 0, cols, 0};
    for (std::size_t r = 0; r < rows; ++r) {
        const T* row = data + r * cols;
        std::size_t first = cols, last = 0, in_row = 0;
        for (std::size_t c = 0; c < cols; ++c) {
            // Written as a negated `>` so that NaN, for which every ordering comparison is false,
            // is skipped along with zeros and negatives.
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
    // Without a hit the inverted start values must not reach the caller.
    out = count ? found : Bounds{};
    return count;
}

// `!=` is true for NaN, which therefore counts as set. Each `&` of two comparisons yields 0 or 1
// to add.
template <class T>
std::size_t both_nonzero_of(const T* a, const T* b, std::size_t cols, const Bounds& region) {
    std::size_t count = 0;
    for (std::size_t r = region.row_begin; r < region.row_end; ++r) {
        const T* row_a = a + r * cols;
        const T* row_b = b + r * cols;
        for (std::size_t c = region.col_begin; c < region.col_end; ++c)
            count += (row_a[c] != T(0)) & (row_b[c] != T(0));
    }
    return count;
}

}  // namespace

std::size_t positive_extent(const MaskView& mask, Bounds& out) {
    switch (mask.type) {
        case ElementType::Bool:
        case ElementType::UInt8:  // unsigned: positive means nonzero
            // An unsigned byte cannot be negative, so the nonzero rectangle is also the positive
            // one.
            if (!nonzero_bounds(mask, out) || out.empty()) {
                out = Bounds{};
                return 0;
            }
            return nonzero_count(mask, out);
        case ElementType::Float32:
            return positive_extent_of(static_cast<const float*>(mask.data), mask.rows, mask.cols, out);
        case ElementType::Float64:
            return positive_extent_of(static_cast<const double*>(mask.data), mask.rows, mask.cols, out);
    }
    return 0;
}

std::size_t both_nonzero_count(const MaskView& a, const MaskView& b, const Bounds& region) {
    if (region.empty()) return 0;
    // The type of `a` decides how both buffers are read, which is why the two types must agree.
    switch (a.type) {
        case ElementType::Bool:
        case ElementType::UInt8:
            return both_nonzero_of(static_cast<const std::uint8_t*>(a.data), static_cast<const std::uint8_t*>(b.data),
                                   a.cols, region);
        case ElementType::Float32:
            return both_nonzero_of(static_cast<const float*>(a.data), static_cast<const float*>(b.data), a.cols,
                                   region);
        case ElementType::Float64:
            return both_nonzero_of(static_cast<const double*>(a.data), static_cast<const double*>(b.data), a.cols,
                                   region);
    }
    return 0;
}

}  // namespace vexo::kernels
