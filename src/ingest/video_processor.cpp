// VideoProcessor: the settings and per-camera crop memory of frame extraction.
#include "ingest/video_processor.h"

namespace vexo {

namespace {
// The closing nullptr marks the end of the list, so new entries go before it.
const FunctionSpec* const video_processor_methods[] = {
    &get_video_duration_spec,
    &find_orange_region_spec,
    &crop_video_to_frames_spec,
    &process_videos_to_frames_spec,
    nullptr,
};
}  // namespace

// default_factory=dict gives each instance its own camera_crop_coords; a single shared dict would
// leak crops from one instance into another.
const ClassSpec VideoProcessor_class{
    "VideoProcessor",
    ClassKind::DataClass,
    R"(resize_dim: tuple = None, frame_skip: int = 1, time_step: float = 0.1,
       output_dir_base: str = r"D:\ToBeLabeled_20pigs/", camera_crop_coords: dict = field(default_factory=dict),
       crop: bool = True, left_crop: bool = False)",
    video_processor_methods,
};

}  // namespace vexo
