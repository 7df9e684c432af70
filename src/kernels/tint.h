// Painting mask selections into an RGBA overlay (no host objects).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/masks.h"

namespace vexo::kernels {

using Rgba = std::array<std::uint8_t, 4>;

// A row-major RGBA image, four bytes per pixel.
struct RgbaView {
    std::uint8_t* pixels;
    std::size_t width;
    std::size_t height;
};

// Sets every pixel of `image` to `color`.
void fill(const RgbaView& image, Rgba color);

// Sets pixel (x, y) of `image` to `color` wherever mask[y][x] > 0; mask
// elements beyond the image's width or height are ignored.
void paint(const RgbaView& image, const MaskView& mask, Rgba color);

}  // namespace vexo::kernels
