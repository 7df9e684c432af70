// Mask_Refinement: per-object mask cleaning across a tracked clip. The blob
// operations live in blob_geometry.cpp, the loop over a clip in
// segment_refinement.cpp.
#include "refine/mask_refinement.h"

#include "module/runtime.h"

namespace vexo {

namespace {

py::object mask_refinement_init(const Args& a) {
    py::handle self = a[0];
    self.attr("MIN_AREA_RATIO") = a[1];
    self.attr("MAX_DISTANCE_RATIOS") = a[2];
    self.attr("MAX_PREV_DIST") = a[3];
    self.attr("prev_centroids") = py::dict();
    self.attr("custom_pen_json_path") = a[4];
    return py::none();
}

const FunctionSpec mask_refinement_init_spec{
    "Mask_Refinement.__init__",
    R"(self, min_area_ratio=0.3, max_distance_ratios=[0.5, 1.5], max_prev_dist=200,
       custom_pen_json_path="pen_polygon.json")",
    nullptr,
    mask_refinement_init,
};

const FunctionSpec* const mask_refinement_methods[] = {
    &mask_refinement_init_spec,          &blob_shortest_distance_spec, &get_main_blob_spec,
    &get_dis_to_main_and_prev_blob_spec, &process_video_segments_spec, nullptr,
};

}  // namespace

const ClassSpec Mask_Refinement_class{"Mask_Refinement", ClassKind::Plain, nullptr, mask_refinement_methods};

}  // namespace vexo
