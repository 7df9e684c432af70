// The blob operations that the single-mask methods and the clip loop share.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kernels/blobs.h"
#include "module/arrays.h"

namespace vexo {

// Connected-component analysis under the names the methods pass around.
struct Components {
    py::object num_labels, labels, stats, centroids;
};

// A label image covering `region` of a rows x cols frame (background
// elsewhere), with every label's rectangle in frame coordinates.
struct PlacedLabels {
    ArrayBuffer<std::int32_t> labels;
    kernels::Bounds region;
    std::size_t rows, cols;
    std::vector<kernels::Bounds> bounds;
};

// `region` with its origin moved down to even coordinates: OpenCV's 2 x 2
// block scan then meets the components in the same order as over the frame.
kernels::Bounds even_aligned(kernels::Bounds region);

// True while OpenCV's component functions are the ones imported.
bool labels_natively();

// The components of a uint8 foreground crop taken at `crop` (even-aligned,
// holding every foreground pixel, leaving part of the frame out): labels by
// OpenCV, statistics and centroids counted here in frame coordinates; the
// components' labels are the crop's own label image, written into
// `labels_out` (a crop-shaped int32 array) when one is given.
std::pair<Components, PlacedLabels> label_foreground(py::handle foreground, const kernels::Bounds& crop,
                                                     std::size_t rows, std::size_t cols,
                                                     py::handle labels_out = py::none());

// get_main_blob's seven values from labelled components, labels last.
py::tuple choose_main_blob(py::handle self, const Components& c, py::handle prev_centroids, py::handle object_id);

// True while `self.<name>` is the module's own method `spec` bound to `self`.
bool is_own_method(py::handle self, const char* name, const FunctionSpec& spec);

// True while blob distances may be measured inside rectangles:
// `self.blob_shortest_distance` is the module's own and findContours OpenCV's.
bool measures_natively(py::handle self);

// The arguments of the retention rule, as get_dis_to_main_and_prev_blob takes them.
struct Retention {
    py::handle self, stats, centroids, max_distance_threshold, min_area_threshold, best_idx, prev_centroids,
        object_id;
};

// What get_dis_to_main_and_prev_blob returns, measured inside each blob's
// rectangle of `placed`; `best` is the main blob's label (>= 1).
py::object cleaned_in_rectangles(PlacedLabels placed, std::int32_t best, Py_ssize_t num_labels, const Retention& rules,
                                 py::handle frame_idx, py::handle mask, py::handle video_segments);

// An exact int or NumPy integer that fits int32 as a label value: labels equal
// to it are found by value; anything else compares in ways only NumPy knows.
std::optional<std::int32_t> label_value(py::handle value);

}  // namespace vexo
