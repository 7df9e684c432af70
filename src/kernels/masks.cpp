#include "kernels/masks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace vexo::kernels {
namespace {

static_assert(std::endian::native == std::endian::little, "byte scans assume little-endian words");

std::uint64_t load_word(const std::uint8_t* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

bool any_in_block(const std::uint8_t* p) {
    return (load_word(p) | load_word(p + 8) | load_word(p + 16) | load_word(p + 24)) != 0;
}

// Index of the first nonzero byte, or n.
std::size_t first_nonzero_byte(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i + 32 <= n && !any_in_block(p + i)) i += 32;
    for (; i + 8 <= n; i += 8) {
        if (const auto word = load_word(p + i)) return i + static_cast<std::size_t>(std::countr_zero(word)) / 8;
    }
    for (; i < n; ++i)
        if (p[i]) return i;
    return n;
}

// One past the last nonzero byte, or 0.
std::size_t last_nonzero_end(const std::uint8_t* p, std::size_t n) {
    std::size_t i = n;
    while (i >= 32 && !any_in_block(p + i - 32)) i -= 32;
    for (; i >= 8; i -= 8) {
        if (const auto word = load_word(p + i - 8)) return i - static_cast<std::size_t>(std::countl_zero(word)) / 8;
    }
    for (; i > 0; --i)
        if (p[i - 1]) return i;
    return 0;
}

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
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = data + r * cols;
        const std::size_t first = first_nonzero_byte(row, cols);
        if (first == cols) continue;
        include_row(b, r, first, last_nonzero_end(row + first, cols - first) + first);
    }
    return b;
}

template <class T>
bool float_bounds(const T* data, std::size_t rows, std::size_t cols, Bounds& out) {
    Bounds b;
    for (std::size_t r = 0; r < rows; ++r) {
        const T* row = data + r * cols;
        bool finite = true;
        bool any = false;
        for (std::size_t c = 0; c < cols; ++c) {
            finite &= std::isfinite(row[c]);
            any |= row[c] != T(0);
        }
        if (!finite) return false;
        if (!any) continue;
        std::size_t first = 0;
        while (row[first] == T(0)) ++first;
        std::size_t end = cols;
        while (row[end - 1] == T(0)) --end;
        include_row(b, r, first, end);
    }
    out = b;
    return true;
}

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

template <class T>
std::size_t count_nonzero_of(const T* data, std::size_t n) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += data[i] != T(0);
    return total;
}

}  // namespace

Bounds full_bounds(const MaskView& mask) { return {0, mask.rows, 0, mask.cols}; }

Bounds overlap(const Bounds& a, const Bounds& b) {
    Bounds o{std::max(a.row_begin, b.row_begin), std::min(a.row_end, b.row_end), std::max(a.col_begin, b.col_begin),
             std::min(a.col_end, b.col_end)};
    if (o.empty()) return {};
    return o;
}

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
            return count_nonzero_of(static_cast<const std::uint8_t*>(mask.data), n);
        case ElementType::Float32:
            return count_nonzero_of(static_cast<const float*>(mask.data), n);
        case ElementType::Float64:
            return count_nonzero_of(static_cast<const double*>(mask.data), n);
    }
    return 0;
}

std::size_t product_nonzero_count(const MaskView& a, const MaskView& b, const Bounds& region) {
    if (region.empty()) return 0;
    switch (a.type) {
        case ElementType::Bool:
            return count_region<std::uint8_t>(a, b, region, [](std::uint8_t x, std::uint8_t y) {
                return static_cast<unsigned>((x != 0) & (y != 0));
            });
        case ElementType::UInt8:
            return count_region<std::uint8_t>(a, b, region, [](std::uint8_t x, std::uint8_t y) {
                return static_cast<unsigned>(static_cast<std::uint8_t>(x * y) != 0);
            });
        case ElementType::Float32:
            return count_region<float>(a, b, region,
                                       [](float x, float y) { return static_cast<unsigned>(x * y != 0.0f); });
        case ElementType::Float64:
            return count_region<double>(a, b, region,
                                        [](double x, double y) { return static_cast<unsigned>(x * y != 0.0); });
    }
    return 0;
}

}  // namespace vexo::kernels
