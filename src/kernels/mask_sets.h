// Set-pixel counts that the appearance crops and the overlap review need
// beyond plain nonzero counts (no host objects).
#pragma once

#include <cstddef>

#include "kernels/masks.h"

namespace vexo::kernels {

// Number of elements greater than zero (NaN is not) and, in `out`, the
// rectangle holding them (empty when there is none), in one pass.
std::size_t positive_extent(const MaskView& mask, Bounds& out);

// Number of positions inside `region` where both masks are nonzero, as
// np.logical_and counts them (NaN counts as set; no products, so tiny floats
// cannot underflow to zero). Both masks share type and shape.
std::size_t both_nonzero_count(const MaskView& a, const MaskView& b, const Bounds& region);

}  // namespace vexo::kernels
