// Counting kernels over raw mask buffers (no host objects).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexo::kernels {

enum class ElementType { Bool, UInt8, Float32, Float64 };

inline std::size_t element_size(ElementType type) {
    switch (type) {
        case ElementType::Float32: return 4;
        case ElementType::Float64: return 8;
        default: return 1;
    }
}

// A C-contiguous mask seen as rows x cols elements.
struct MaskView {
    const void* data;
    ElementType type;
    std::size_t rows;
    std::size_t cols;
};

// Half-open rectangle [row_begin, row_end) x [col_begin, col_end).
struct Bounds {
    std::size_t row_begin = 0, row_end = 0, col_begin = 0, col_end = 0;
    bool empty() const { return row_begin >= row_end || col_begin >= col_end; }
};

// The whole mask as a rectangle.
Bounds full_bounds(const MaskView& mask);

// Intersection of two rectangles (empty when they do not meet).
Bounds overlap(const Bounds& a, const Bounds& b);

// Bounding rectangle of the nonzero elements, in one pass over the mask.
// Returns false when a floating-point mask holds NaN or infinity: such a value
// makes products outside the rectangle nonzero, so the rectangle proves nothing.
bool nonzero_bounds(const MaskView& mask, Bounds& out);

// Number of nonzero elements (NaN counts as nonzero).
std::size_t nonzero_count(const MaskView& mask);

// Number of nonzero elements inside `region`.
std::size_t nonzero_count(const MaskView& mask, const Bounds& region);

// Number of positions inside `region` where a[i] * b[i] is nonzero, with the
// product taken in the element type's own arithmetic: uint8 wraps modulo 256,
// bool is logical and, floats are IEEE products. Both masks share type and shape.
std::size_t product_nonzero_count(const MaskView& a, const MaskView& b, const Bounds& region);

// True when both_nonzero_count() can pair the two masks: same shape, and
// both one-byte (bool or uint8) or both of one floating-point type.
bool pairable(const MaskView& a, const MaskView& b);

// Number of positions inside `region` where both masks are nonzero (logical
// and; NaN counts as nonzero). The masks are pairable().
std::size_t both_nonzero_count(const MaskView& a, const MaskView& b, const Bounds& region);

// Number of elements greater than zero (NaN is not) and, in `out`, the
// rectangle holding them (empty when there is none), in one pass.
std::size_t positive_extent(const MaskView& mask, Bounds& out);

}  // namespace vexo::kernels
