// Blob kernels over raw label images and masks (no host objects): per-label
// rectangles and sums, blob crops, contour-vertex distances, first moments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/masks.h"

namespace vexo::kernels {

struct Point {
    std::int64_t x, y;
};

// Pixel count and coordinate sums of one label.
struct LabelSums {
    std::int64_t area = 0, sum_x = 0, sum_y = 0;
};

// The same with the label's bounding rectangle.
struct LabelStats {
    LabelSums sums;
    Bounds bounds;
};

// Union of two rectangles (an empty one adds nothing).
Bounds bounds_union(const Bounds& a, const Bounds& b);

// `region` grown by one pixel on every side, clipped to rows x cols.
Bounds grown_by_one(const Bounds& region, std::size_t rows, std::size_t cols);

// Bounding rectangle of the pixels of a rows x cols frame that lie outside `inner`.
Bounds outside_bounds(std::size_t rows, std::size_t cols, const Bounds& inner);

// Bounding rectangle of every label 1..count-1 of a row-major label image
// (empty for a label that does not occur); other values, 0 included, are ignored.
std::vector<Bounds> label_bounds(const std::int32_t* labels, std::size_t rows, std::size_t cols, std::size_t count);

// Statistics of every label 1..count-1 of a crop whose top-left pixel sits at
// (row0, col0) of the frame, in the frame's coordinates (entry 0 stays empty).
std::vector<LabelStats> label_stats(const std::int32_t* labels, std::size_t rows, std::size_t cols, std::size_t row0,
                                    std::size_t col0, std::size_t count);

// Bounding rectangle of the zero pixels of a row-major label image.
Bounds zero_bounds(const std::int32_t* labels, std::size_t rows, std::size_t cols);

// A label image covering `placed` of a frame (row-major, placed-sized): out
// (target-sized, row-major, zeroed by the caller) = 1 where the image holds
// `label` inside `target`; pixels outside `placed` are background.
void label_crop(const std::int32_t* labels, const Bounds& placed, std::int32_t label, const Bounds& target,
                std::uint8_t* out);

// Sets out[row * frame_cols + col] wherever the label image placed as above
// holds `label` inside `target`; returns whether any pixel was set.
bool mark_label(const std::int32_t* labels, const Bounds& placed, std::int32_t label, const Bounds& target, bool* out,
                std::size_t frame_cols);

// out (region-sized, row-major) = 255 where the mask is nonzero inside `region`, else 0.
void foreground_crop(const MaskView& mask, const Bounds& region, std::uint8_t* out);

// out[i] = mask[i] != 0 && pen[i] != 0 inside `region` (all three share the mask's layout).
void and_with_pen(const MaskView& mask, const std::uint8_t* pen, const Bounds& region, bool* out);

// out (region-sized, row-major) = 255 where mask and pen (the mask's layout)
// are both nonzero inside `region`, else 0; returns the number of such pixels.
std::size_t pen_foreground(const MaskView& mask, const std::uint8_t* pen, const Bounds& region, std::uint8_t* out);

// Smallest squared Euclidean distance between a point of `a` and a point of `b` (both non-empty).
std::int64_t min_squared_distance(const std::vector<Point>& a, const std::vector<Point>& b);

// Count and coordinate sums of the nonzero pixels inside `region`.
LabelSums nonzero_sums(const MaskView& mask, const Bounds& region);

}  // namespace vexo::kernels
