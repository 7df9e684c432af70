/*
 * Reduces label images and byte masks to rectangles, pixel counts and coordinate sums, and cuts
 * single blobs or regions out of them. Rectangles are half-open, so a width is col_end - col_begin
 * and an empty one needs separate care before min and max are applied. The label functions read
 * row-major int32 images, while the mask functions read their data as bytes without consulting its
 * type. Results go into returned values or into buffers that the caller has sized; nothing is kept
 * between calls.
 */
#include "kernels/blobs.h"

#include <algorithm>
#include <limits>

namespace vexo::kernels {
namespace {

// Byte masks only (bool or uint8): nonzero byte = foreground.
const std::uint8_t* bytes(const MaskView& mask) { return static_cast<const std::uint8_t*>(mask.data); }

// The first pixel replaces the empty rectangle, whose edges mean nothing and would distort min and
// max. Pixel (5, 7) gives rows 5..6 and columns 7..8; adding (3, 9) widens that to rows 3..6 and
// columns 7..10.
void include_pixel(Bounds& b, std::size_t row, std::size_t col) {
    if (b.empty()) {
        b = {row, row + 1, col, col + 1};
        return;
    }
    b.row_begin = std::min(b.row_begin, row);
    b.row_end = std::max(b.row_end, row + 1);
    b.col_begin = std::min(b.col_begin, col);
    b.col_end = std::max(b.col_end, col + 1);
}

}  // namespace

// The result also covers any gap between the two. The empty checks come first because the edges of
// an empty rectangle must not enter the min and max.
Bounds bounds_union(const Bounds& a, const Bounds& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return {std::min(a.row_begin, b.row_begin), std::max(a.row_end, b.row_end), std::min(a.col_begin, b.col_begin),
            std::max(a.col_end, b.col_end)};
}

// The coordinates are unsigned, so a begin of 0 is kept instead of wrapping round. In a 10 x 10
// frame, rows 0..3 and columns 4..10 become rows 0..4 and columns 3..10.
Bounds grown_by_one(const Bounds& region, std::size_t rows, std::size_t cols) {
    return {region.row_begin ? region.row_begin - 1 : 0, std::min(region.row_end + 1, rows),
            region.col_begin ? region.col_begin - 1 : 0, std::min(region.col_end + 1, cols)};
}

// Joins up to four strips: left and right at full height, top and bottom at full width. If `inner`
// is columns 0..6 of a 10 x 10 frame at full height, only the right strip, columns 6..10, remains.
// If it leaves a margin at both top and bottom, the union is the whole frame. If it covers the
// frame, the result stays empty.
Bounds outside_bounds(std::size_t rows, std::size_t cols, const Bounds& inner) {
    Bounds out;
    if (inner.col_begin > 0) out = bounds_union(out, {0, rows, 0, inner.col_begin});
    if (inner.col_end < cols) out = bounds_union(out, {0, rows, inner.col_end, cols});
    if (inner.row_begin > 0) out = bounds_union(out, {0, inner.row_begin, 0, cols});
    if (inner.row_end < rows) out = bounds_union(out, {inner.row_end, rows, 0, cols});
    return out;
}

std::vector<Bounds> label_bounds(const std::int32_t* labels, std::size_t rows, std::size_t cols, std::size_t count) {
    std::vector<Bounds> result(count);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::int32_t* row = labels + r * cols;
        for (std::size_t c = 0; c < cols; ++c) {
            // Keeps the index inside `result`: 0, negative values and labels of `count` or more
            // are passed over.
            if (row[c] <= 0 || static_cast<std::size_t>(row[c]) >= count) continue;
            include_pixel(result[static_cast<std::size_t>(row[c])], r, c);
        }
    }
    return result;
}

std::vector<LabelStats> label_stats(const std::int32_t* labels, std::size_t rows, std::size_t cols, std::size_t row0,
                                    std::size_t col0, std::size_t count) {
    std::vector<LabelStats> stats(count);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::int32_t* row = labels + r * cols;
        for (std::size_t c = 0; c < cols; ++c) {
            if (row[c] <= 0 || static_cast<std::size_t>(row[c]) >= count) continue;
            LabelStats& s = stats[static_cast<std::size_t>(row[c])];
            ++s.sums.area;
            // Crop positions are shifted to frame positions before summing: with row0 = 10 and
            // col0 = 20, the pixel at r = 1, c = 2 adds 22 to sum_x and 11 to sum_y.
            s.sums.sum_x += static_cast<std::int64_t>(col0 + c);
            s.sums.sum_y += static_cast<std::int64_t>(row0 + r);
            include_pixel(s.bounds, row0 + r, col0 + c);
        }
    }
    return stats;
}

// Moves each edge inwards until it meets a row or column that contains a zero, so the middle of
// the rectangle need not be read.
Bounds zero_bounds(const std::int32_t* labels, std::size_t rows, std::size_t cols) {
    const auto row_has_zero = [&](std::size_t r) { return std::find(labels + r * cols, labels + (r + 1) * cols, 0) != labels + (r + 1) * cols; };
    const auto col_has_zero = [&](std::size_t c) {
        for (std::size_t r = 0; r < rows; ++r)
            if (labels[r * cols + c] == 0) return true;
        return false;
    };
    Bounds b;
    while (b.row_begin < rows && !row_has_zero(b.row_begin)) ++b.row_begin;
    // This exit must come before the remaining loops, which have no limit of their own: they stop
    // only because some row is now known to hold a zero.
    if (b.row_begin == rows) return {};
    b.row_end = rows;
    while (!row_has_zero(b.row_end - 1)) --b.row_end;
    b.col_end = cols;
    while (!col_has_zero(b.col_begin)) ++b.col_begin;
    while (!col_has_zero(b.col_end - 1)) --b.col_end;
    return b;
}

void label_crop(const std::int32_t* labels, const Bounds& placed, std::int32_t label, const Bounds& target,
                std::uint8_t* out) {
    // Without common pixels overlap() returns a default rectangle, and the loop below has no rows
    // to visit.
    const Bounds both = overlap(placed, target);
    const std::size_t placed_cols = placed.col_end - placed.col_begin, target_cols = target.col_end - target.col_begin;
    const std::size_t width = both.col_end - both.col_begin;
    for (std::size_t r = both.row_begin; r < both.row_end; ++r) {
        // Frame coordinates are turned into two separate offsets, one from the corner of `placed`
        // and one from the corner of `target`. If `placed` starts at row 4 and `target` at row 6,
        // frame row 6 is row 2 of the labels and row 0 of the output.
        const std::int32_t* __restrict in =
            labels + (r - placed.row_begin) * placed_cols + (both.col_begin - placed.col_begin);
        std::uint8_t* __restrict to = out + (r - target.row_begin) * target_cols + (both.col_begin - target.col_begin);
        for (std::size_t i = 0; i < width; ++i) to[i] = in[i] == label;
    }
}

bool mark_label(const std::int32_t* labels, const Bounds& placed, std::int32_t label, const Bounds& target, bool* out,
                std::size_t frame_cols) {
    // Unlike in label_crop, `out` is a whole frame, so `target` only limits which pixels are
    // visited and does not shift the output.
    const Bounds both = overlap(placed, target);
    const std::size_t placed_cols = placed.col_end - placed.col_begin, width = both.col_end - both.col_begin;
    std::size_t marked = 0;
    for (std::size_t r = both.row_begin; r < both.row_end; ++r) {
        const std::int32_t* __restrict in =
            labels + (r - placed.row_begin) * placed_cols + (both.col_begin - placed.col_begin);
        bool* __restrict to = out + r * frame_cols + both.col_begin;
        for (std::size_t i = 0; i < width; ++i) {
            const bool hit = in[i] == label;
            // The OR keeps marks left by earlier calls, so several blobs can be gathered in one
            // frame. `marked` counts a matching pixel even if it was already set.
            to[i] = to[i] || hit;
            marked += hit;
        }
    }
    return marked > 0;
}

void foreground_crop(const MaskView& mask, const Bounds& region, std::uint8_t* out) {
    const std::size_t cols = mask.cols, width = region.col_end - region.col_begin;
    // `out` advances by the region's width per row, not by the mask's, which packs the crop
    // without gaps.
    for (std::size_t r = region.row_begin; r < region.row_end; ++r, out += width) {
        const std::uint8_t* __restrict in = bytes(mask) + r * cols + region.col_begin;
        std::uint8_t* __restrict to = out;
        for (std::size_t i = 0; i < width; ++i) to[i] = in[i] ? 255 : 0;
    }
}

void and_with_pen(const MaskView& mask, const std::uint8_t* pen, const Bounds& region, bool* out) {
    const std::size_t cols = mask.cols, width = region.col_end - region.col_begin;
    for (std::size_t r = region.row_begin; r < region.row_end; ++r) {
        // One offset serves mask, pen and output alike. Elements of `out` outside `region` are not
        // written and keep their values.
        const std::size_t start = r * cols + region.col_begin;
        const std::uint8_t* __restrict in = bytes(mask) + start;
        const std::uint8_t* __restrict inside = pen + start;
        bool* __restrict to = out + start;
        for (std::size_t i = 0; i < width; ++i) to[i] = (in[i] != 0) & (inside[i] != 0);
    }
}

std::size_t pen_foreground(const MaskView& mask, const std::uint8_t* pen, const Bounds& region, std::uint8_t* out) {
    const std::size_t cols = mask.cols, width = region.col_end - region.col_begin;
    std::size_t count = 0;
    for (std::size_t r = region.row_begin; r < region.row_end; ++r, out += width) {
        const std::size_t start = r * cols + region.col_begin;
        const std::uint8_t* __restrict in = bytes(mask) + start;
        const std::uint8_t* __restrict inside = pen + start;
        std::uint8_t* __restrict to = out;
        for (std::size_t i = 0; i < width; ++i) {
            // Exactly 0 or 1, so the same value can be negated into the output byte and added to
            // the count.
            const std::uint8_t both = (in[i] != 0) & (inside[i] != 0);
            to[i] = static_cast<std::uint8_t>(-both);  // 255 or 0
            count += both;
        }
    }
    return count;
}

// Compares every pair, so the cost is the product of the two sizes. Offsets of 3 and 4 give 25,
// not 5. If either list is empty the int64 maximum comes back.
std::int64_t min_squared_distance(const std::vector<Point>& a, const std::vector<Point>& b) {
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    for (const Point& p : a) {
        for (const Point& q : b) {
            const std::int64_t dx = p.x - q.x, dy = p.y - q.y;
            best = std::min(best, dx * dx + dy * dy);
        }
    }
    return best;
}

LabelSums nonzero_sums(const MaskView& mask, const Bounds& region) {
    std::int64_t area = 0, sum_x = 0, sum_y = 0;
    for (std::size_t r = region.row_begin; r < region.row_end; ++r) {
        const std::uint8_t* __restrict row = bytes(mask) + r * mask.cols;
        std::int64_t row_area = 0, row_x = 0;
        for (std::size_t c = region.col_begin; c < region.col_end; ++c) {
            const std::int64_t set = row[c] != 0;
            row_area += set;
            row_x += set * static_cast<std::int64_t>(c);
        }
        area += row_area;
        sum_x += row_x;
        // All pixels of a row share r, so one multiplication per row is enough. Set columns 2 and
        // 3 in row 5 add 2 to the area, 5 to sum_x and 10 to sum_y.
        sum_y += row_area * static_cast<std::int64_t>(r);
    }
    return {area, sum_x, sum_y};
}

}  // namespace vexo::kernels
