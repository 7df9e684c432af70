// Rasterising one frame annotation file, for the clip loader.
#pragma once

#include <optional>
#include <vector>

#include "kernels/masks.h"
#include "module/registry.h"

namespace vexo {

struct FrameMasks {
    py::object image_path;
    py::object masks;  // (N, height, width) uint8, or the empty (0,) array
    py::list boxkeys;
    // Per detection, a rectangle holding every pixel its polygons set, when known.
    std::vector<std::optional<kernels::Bounds>> reach;
};

// What process_json_and_generate_masks computes, plus where each mask's pixels can be.
FrameMasks rasterise_frame(py::handle json_path, py::handle height, py::handle width);

}  // namespace vexo
