// Per-mask statistics, computed once per mask from its buffer and shared by
// every function that compares or summarises masks (pair metrics, motion,
// clustering): nonzero area, the rectangle holding the nonzero elements, and
// the first moments of the mask as an 8-bit image.
//
// Only plain masks have statistics: an exact ndarray, C-contiguous, of bool,
// uint8, float32 or float64 (see MaskBuffer). Anything else, and floating-point
// masks whose values defeat the shortcuts (NaN or infinity anywhere; for the
// moments, values without a defined 8-bit conversion), gets no statistics, and
// the caller computes its result the host's way instead.
#pragma once

#include <optional>
#include <vector>

#include "kernels/masks.h"
#include "kernels/moments.h"
#include "module/arrays.h"

namespace vexo::masks {

struct MaskStats {
    std::size_t area = 0;      // nonzero elements
    kernels::Bounds bounds;    // holds every nonzero element; empty for an empty mask
    std::optional<kernels::FirstMoments> moments;  // only when asked for and defined
};

enum class Moments { Skip, Compute };

// Statistics of one plain mask; nullopt when its bounds prove nothing (a
// floating-point mask holding NaN or infinity). With Moments::Compute the
// moments are filled when the 8-bit conversion is defined for every value.
std::optional<MaskStats> stats_of(const kernels::MaskView& mask, Moments moments);

// A mask held as a plain buffer together with its statistics.
struct PlainMask {
    MaskBuffer buffer;
    MaskStats stats;
};

// `mask` read as a plain mask with its statistics, or nullopt (see above).
std::optional<PlainMask> plain_mask(py::handle mask, Moments moments);

// The index (a tuple of a row slice and a column slice) that selects `bounds` of a two-dimensional array.
py::tuple window_of(const kernels::Bounds& bounds);

// Every mask of `items` as plain masks of one shape, or nullopt when any of
// them is not plain or their shapes differ.
std::optional<std::vector<PlainMask>> plain_masks_of_one_shape(const std::vector<py::object>& items, Moments moments);

}  // namespace vexo::masks
