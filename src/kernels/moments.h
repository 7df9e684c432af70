// Raw image moments of a mask read as an 8-bit image (no host objects).
#pragma once

#include <cstdint>

#include "kernels/masks.h"

namespace vexo::kernels {

// Sums over the pixels of value, value x column and value x row. Every partial
// sum is an integer below 2**53 for any frame that fits in memory, so these
// are exactly the m00, m10 and m01 that any summation order in double gives.
struct FirstMoments {
    std::uint64_t m00 = 0, m10 = 0, m01 = 0;
};

// First moments of the 8-bit image that astype(uint8) makes of the mask
// (bool as 0/1, floating-point values truncated toward zero), summed over the
// pixels inside `region`; rows and columns count from the mask's origin.
// Returns false when a floating-point value there has no defined 8-bit
// conversion (NaN, infinite, <= -1 or >= 256).
bool first_moments(const MaskView& mask, const Bounds& region, FirstMoments& out);

}  // namespace vexo::kernels
