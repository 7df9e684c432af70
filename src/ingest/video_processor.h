// The methods of VideoProcessor, defined by topic: clip probing and marker
// detection, and frame extraction.
#pragma once

#include "module/registry.h"

namespace vexo {

extern const FunctionSpec get_video_duration_spec;
extern const FunctionSpec find_orange_region_spec;
extern const FunctionSpec crop_video_to_frames_spec;
extern const FunctionSpec process_videos_to_frames_spec;

}  // namespace vexo
