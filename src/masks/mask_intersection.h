// The intersection table for callers inside the module that already know
// where each mask's pixels can be.
#pragma once

#include <vector>

#include "kernels/masks.h"
#include "module/registry.h"

namespace vexo {

// Per key of a MaskDict, in key order: a rectangle holding every nonzero element of its mask.
using MaskReach = std::vector<kernels::Bounds>;

// intersection_between_masks(masks_dict, processed_mask_areas); `reach`, when
// not null, replaces the scan for each mask's bounding box.
py::object intersection_table(py::handle masks_dict, py::handle processed_mask_areas, const MaskReach* reach);

}  // namespace vexo
