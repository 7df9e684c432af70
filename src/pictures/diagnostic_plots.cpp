// Plots for interactive sessions, drawn with pyplot on its current figure:
// a frame's intersection table as an annotated heat map, and one object's mask
// from a clip's propagated masks.
#include "module/runtime.h"

namespace vexo {
namespace {

// "Mask 0", "Mask 1", ...: tick labels by position, not by box key.
py::list mask_labels(Py_ssize_t count) {
    py::list labels;
    for (Py_ssize_t i = 0; i < count; ++i) labels.append(cat("Mask ", i));
    return labels;
}

py::object draw_intersection_heatmap(const Args& a) {
    py::handle intersections_df = a[0];
    py::object ious = intersections_df.attr("values");
    py::object plt = global("plt");
    plt.attr("figure")("figsize"_a = py::make_tuple(7, 5));
    py::list labels = mask_labels(static_cast<Py_ssize_t>(py::len(intersections_df)));
    py::dict annot_kws("size"_a = 8);
    global("sns").attr("heatmap")(ious, "annot"_a = true, "fmt"_a = ".2f", "cmap"_a = "Reds", "xticklabels"_a = labels,
                                  "yticklabels"_a = labels, "annot_kws"_a = annot_kws, "cbar"_a = true,
                                  "linewidths"_a = 0.5, "linecolor"_a = "gray", "square"_a = true, "vmin"_a = 0,
                                  "vmax"_a = 100);
    plt.attr("title")("Intersection Heatmap %");
    plt.attr("xlabel")("Mask 2");
    plt.attr("ylabel")("Mask 1");
    plt.attr("show")();
    return py::none();
}

py::object video_segments_mask_visual(const Args& a) {
    py::object mask = a[0][a[1]][a[2]];
    global("plt").attr("imshow")(global("np").attr("squeeze")(mask));
    return py::none();
}

}  // namespace

const FunctionSpec draw_intersection_heatmap_spec{
    "draw_intersection_heatmap",
    "intersections_df",
    nullptr,
    draw_intersection_heatmap,
};

const FunctionSpec video_segments_mask_visual_spec{
    "video_segments_mask_visual",
    "video_segments, frame_idx, object_id",
    nullptr,
    video_segments_mask_visual,
};

}  // namespace vexo
