// The methods of Mask_Refinement; the class itself is put together in mask_refinement.cpp.
#pragma once

#include "module/registry.h"

namespace vexo {

extern const FunctionSpec blob_shortest_distance_spec;
extern const FunctionSpec get_main_blob_spec;
extern const FunctionSpec get_dis_to_main_and_prev_blob_spec;
extern const FunctionSpec process_video_segments_spec;

}  // namespace vexo
