// VideoMetadata: the settings of the recording catalogue.
#include "module/registry.h"

namespace vexo {

namespace {
const FunctionSpec* const video_metadata_methods[] = {nullptr};
}  // namespace

const ClassSpec VideoMetadata_class{
    "VideoMetadata",
    ClassKind::DataClass,
    R"(base_dir: str, sub_dirs: list, filter_start: str = "06:00:00", filter_end: str = "17:00:00",
       sample_step: int = 3, top_n: int = -1,
       match_pattern: str = r"Camera(\d+)_(\d+)_([\d]{8})([\d]{6})\.mp4", camera_number: str = None)",
    video_metadata_methods,
};

}  // namespace vexo
