// Centroid clustering: each mask's largest outer contour gives one centroid,
// and DBSCAN groups the centroids.
//
// Contours are traced inside the mask's bounding box (findContours' offset
// puts the points back in frame coordinates): OpenCV pads its input with a
// zero border, so a crop holding every set pixel yields the same contours,
// point for point and in the same order, as the whole frame.
#include <optional>

#include "masks/mask_stats.h"
#include "module/runtime.h"

namespace vexo {
namespace {

// cv2.findContours(mask.astype(np.uint8), RETR_EXTERNAL, CHAIN_APPROX_SIMPLE)[0].
py::object outer_contours(py::handle cv2, py::handle np, py::handle mask, bool crop) {
    py::object uint8 = np.attr("uint8");
    py::object mode = cv2.attr("RETR_EXTERNAL");
    py::object method = cv2.attr("CHAIN_APPROX_SIMPLE");
    const auto plain = crop ? masks::plain_mask(mask, masks::Moments::Skip) : std::nullopt;
    if (!plain || plain->buffer.shape().size() != 2)
        return unpack(cv2.attr("findContours")(mask.attr("astype")(uint8), mode, method), 2)[0];
    const auto& box = plain->stats.bounds;
    if (box.empty()) return py::tuple();
    const py::tuple window = masks::window_of(box);
    py::object offset = py::make_tuple(box.col_begin, box.row_begin);
    py::object sub_mask = py::object(mask[window]).attr("astype")(uint8);
    return unpack(cv2.attr("findContours")(sub_mask, mode, method, "offset"_a = offset), 2)[0];
}

// (int(m10 / m00), int(m01 / m00)) of the largest contour (the first of equal
// areas), or nullopt when there is no contour or its area moment is 0.
std::optional<py::tuple> largest_contour_centroid(py::handle cv2, py::handle np, py::handle mask, bool crop) {
    py::object contours = outer_contours(cv2, np, mask, crop);
    if (!truthy(contours)) return std::nullopt;
    py::object largest = builtins().max(contours, "key"_a = cv2.attr("contourArea"));
    py::object moments = cv2.attr("moments")(largest);
    py::object m00 = moments["m00"];
    if (!compare(m00, py::int_(0), Py_NE)) return std::nullopt;
    py::object cx = int_of(py::object(moments["m10"]) / m00);
    py::object cy = int_of(py::object(moments["m01"]) / m00);
    return py::make_tuple(cx, cy);
}

py::object cluster_masks_and_print(const Args& a) {
    py::handle masks_dict = a[0], eps = a[1], min_samples = a[2];
    py::object cv2 = global("cv2");
    py::object np = global("np");
    const bool crop = is_imported_cv2_function(cv2.attr("findContours"), "findContours");
    py::list centroids, mask_keys;
    const py::list items = list_of(masks_dict.attr("items")());
    for (py::handle item : items) {
        const auto key_and_mask = unpack(item, 2);
        if (auto centroid = largest_contour_centroid(cv2, np, key_and_mask[1], crop)) {
            centroids.append(*centroid);
            mask_keys.append(key_and_mask[0]);
        }
    }
    py::object points = np.attr("array")(centroids);
    py::object model = global("DBSCAN")("eps"_a = eps, "min_samples"_a = min_samples);
    py::object labels;
    try {
        labels = model.attr("fit")(points).attr("labels_");
    } catch (py::error_already_set&) {
        if (centroids.empty()) rethrow_with_note(py::str("no mask has a usable centroid (every mask is empty or degenerate)"));
        throw;
    }

    py::dict clusters;
    clusters["Noise"] = py::list();
    const py::list label_list = list_of(labels);
    for (std::size_t idx = 0; idx < label_list.size(); ++idx) {
        py::handle label = label_list[idx];
        py::object key = mask_keys[idx];
        if (compare(label, py::int_(-1), Py_EQ)) {
            py::list(clusters["Noise"]).append(key);
            continue;
        }
        py::str name = cat("Cluster ", label);
        if (!contains(clusters, name)) clusters[name] = py::list();
        py::list(clusters[name]).append(key);
    }
    return clusters;
}

}  // namespace

const FunctionSpec cluster_masks_and_print_spec{
    "cluster_masks_and_print",
    "masks_dict, eps=100, min_samples=1",
    R"(Cluster masks based on their centroids using DBSCAN and print the clusters and noise masks.

Args:
    masks_dict: box key -> mask.
    eps: DBSCAN neighbourhood radius in pixels.
    min_samples: DBSCAN core-point count, the point itself included.

Returns:
    dict: "Noise" -> box keys DBSCAN marks as noise, then "Cluster k" -> box keys, in
    the order of each cluster's first member. Masks without a usable centroid are left out.
)",
    cluster_masks_and_print,
};

}  // namespace vexo
