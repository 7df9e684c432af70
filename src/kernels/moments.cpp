/*
 * Sums a mask's values and their column- and row-weighted totals over a rectangle, in integers.
 * first_moments picks a loop by element type, and each loop hands add_row one row at a time with a
 * lambda that turns an element into its 8-bit value. The totals build up in a local, so the
 * caller's result stays untouched on failure.
 */
#include "kernels/moments.h"

namespace vexo::kernels {
namespace {

// Adds one row's sums; `value(c)` is the 8-bit value of column c.
template <class Value>
void add_row(FirstMoments& m, std::size_t row, std::size_t col_begin, std::size_t col_end, Value value) {
    std::uint64_t sum = 0, column_weighted = 0;
    for (std::size_t c = col_begin; c < col_end; ++c) {
        const std::uint64_t v = value(c);
        sum += v;
        column_weighted += v * c;
    }
    // The row factor is applied once to the finished sum: values 2 and 3 at columns 4 and 5 of row
    // 7 add 5, 23 and 35.
    m.m00 += sum;
    m.m10 += column_weighted;
    m.m01 += sum * row;
}

template <class T>
bool float_moments(const T* data, std::size_t cols, const Bounds& region, FirstMoments& m) {
    for (std::size_t r = region.row_begin; r < region.row_end; ++r) {
        const T* row = data + r * cols;
        // The whole row is checked before any cast, since converting an out-of-range value is
        // undefined. NaN fails both comparisons; -0.5 passes and becomes 0, 255.9 becomes 255.
        for (std::size_t c = region.col_begin; c < region.col_end; ++c)
            if (!(row[c] > T(-1) && row[c] < T(256))) return false;
        add_row(m, r, region.col_begin, region.col_end, [row](std::size_t c) { return static_cast<std::uint8_t>(row[c]); });
    }
    return true;
}

}  // namespace

bool first_moments(const MaskView& mask, const Bounds& region, FirstMoments& out) {
    FirstMoments m;
    if (region.empty()) {
        out = m;
        return true;
    }
    switch (mask.type) {
        case ElementType::Bool: {
            const auto* data = static_cast<const std::uint8_t*>(mask.data);
            for (std::size_t r = region.row_begin; r < region.row_end; ++r) {
                const std::uint8_t* row = data + r * mask.cols;
                // Any nonzero byte counts as 1, so a stored 255 adds 1.
                add_row(m, r, region.col_begin, region.col_end, [row](std::size_t c) { return row[c] != 0; });
            }
            break;
        }
        case ElementType::UInt8: {
            const auto* data = static_cast<const std::uint8_t*>(mask.data);
            for (std::size_t r = region.row_begin; r < region.row_end; ++r) {
                const std::uint8_t* row = data + r * mask.cols;
                add_row(m, r, region.col_begin, region.col_end, [row](std::size_t c) { return row[c]; });
            }
            break;
        }
        case ElementType::Float32:
            if (!float_moments(static_cast<const float*>(mask.data), mask.cols, region, m)) return false;
            break;
        case ElementType::Float64:
            if (!float_moments(static_cast<const double*>(mask.data), mask.cols, region, m)) return false;
            break;
    }
    out = m;
    return true;
}

}  // namespace vexo::kernels
