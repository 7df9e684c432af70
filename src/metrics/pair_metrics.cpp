// Box IoU, and the mask IoU and centroid-closeness matrices of new masks
// against old masks.
//
// The matrices start from per-mask statistics (masks/mask_stats.h): each
// mask's area, bounding box and first moments are computed once, and pairwise
// counting happens only inside the overlap of two bounding boxes. Masks that
// are not plain, or a namespace whose cv2.moments is no longer the imported
// one, take the NumPy and OpenCV calls pair by pair.
#include <cmath>
#include <limits>
#include <vector>

#include "masks/mask_stats.h"
#include "module/arrays.h"
#include "module/runtime.h"

namespace vexo {
namespace {

// ---- calculate_iou ---------------------------------------------------------

// (x_max - x_min) * (y_max - y_min), signed as it comes.
py::object box_area(py::handle box) { return (box[py::int_(2)] - box[py::int_(0)]) * (box[py::int_(3)] - box[py::int_(1)]); }

py::object calculate_iou(const Args& a) {
    py::handle box1 = a[0], box2 = a[1];
    const auto& host = builtins();
    py::object left = host.max(box1[py::int_(0)], box2[py::int_(0)]);
    py::object top = host.max(box1[py::int_(1)], box2[py::int_(1)]);
    py::object right = host.min(box1[py::int_(2)], box2[py::int_(2)]);
    py::object bottom = host.min(box1[py::int_(3)], box2[py::int_(3)]);
    const bool overlapping = compare(left, right, Py_LT) && compare(top, bottom, Py_LT);
    py::object intersection = overlapping ? py::object((right - left) * (bottom - top)) : py::int_(0);
    py::object area1 = box_area(box1);
    py::object area2 = box_area(box2);
    py::object union_area = area1 + area2 - intersection;
    if (!compare(union_area, py::int_(0), Py_GT)) return py::int_(0);
    return intersection / union_area;
}

// ---- mask lists ------------------------------------------------------------

// The items of a mask list, in iteration order.
std::vector<py::object> items_of(py::handle masks) {
    std::vector<py::object> items;
    for (py::handle item : masks) items.push_back(py::reinterpret_borrow<py::object>(item));
    return items;
}

// (len(masks_new), len(masks_old)) and the items of both lists. The old list
// is walked once, not once per new mask (for a sequence the items are the
// same), and only when there is a new mask to compare with it.
struct MaskLists {
    std::size_t n_new, n_old;
    std::vector<py::object> new_items, old_items;
};

MaskLists mask_lists(const Args& a) {
    MaskLists lists;
    lists.n_old = py::len(a[1]);
    lists.n_new = py::len(a[0]);
    lists.new_items = items_of(a[0]);
    if (!lists.new_items.empty()) lists.old_items = items_of(a[1]);
    return lists;
}

// ---- cal_masks_iou_scores --------------------------------------------------

constexpr double kDenominatorGuard = 0.000001;

// intersection / (union + 0.000001) with NumPy's int64 and float64 arithmetic.
double iou_cell(std::size_t intersection, std::size_t union_count) {
    return static_cast<double>(intersection) / (static_cast<double>(union_count) + kDenominatorGuard);
}

bool fill_iou_natively(ZeroMatrix& matrix, const MaskLists& lists) {
    auto new_masks = masks::plain_masks_of_one_shape(lists.new_items, masks::Moments::Skip);
    if (!new_masks) return false;
    auto old_masks = masks::plain_masks_of_one_shape(lists.old_items, masks::Moments::Skip);
    if (!old_masks) return false;
    for (const auto& n : *new_masks)
        for (const auto& o : *old_masks)
            if (n.buffer.shape() != o.buffer.shape() || !kernels::pairable(n.buffer.view(), o.buffer.view())) return false;
    for (std::size_t i = 0; i < new_masks->size(); ++i) {
        const auto& n = (*new_masks)[i];
        for (std::size_t j = 0; j < old_masks->size(); ++j) {
            const auto& o = (*old_masks)[j];
            const auto region = kernels::overlap(n.stats.bounds, o.stats.bounds);
            const std::size_t intersection = kernels::both_nonzero_count(n.buffer.view(), o.buffer.view(), region);
            matrix.set(i, j, iou_cell(intersection, n.stats.area + o.stats.area - intersection));
        }
    }
    return true;
}

void fill_iou_by_numpy(ZeroMatrix& matrix, const MaskLists& lists) {
    py::object np = global("np");
    for (std::size_t i = 0; i < lists.new_items.size(); ++i) {
        for (std::size_t j = 0; j < lists.old_items.size(); ++j) {
            const auto& n = lists.new_items[i];
            const auto& o = lists.old_items[j];
            py::object intersection = np.attr("logical_and")(n, o).attr("sum")();
            py::object union_count = np.attr("logical_or")(n, o).attr("sum")();
            matrix.set(i, j, intersection / (union_count + py::float_(kDenominatorGuard)));
        }
    }
}

py::object cal_masks_iou_scores(const Args& a) {
    const MaskLists lists = mask_lists(a);
    ZeroMatrix matrix(lists.n_new, lists.n_old);
    if (!fill_iou_natively(matrix, lists)) fill_iou_by_numpy(matrix, lists);
    return matrix.array();
}

// ---- cal_centroid_distance -------------------------------------------------

// (row, column) of a mask's centroid, both NaN for a mask without weight.
struct Centroid {
    double row = std::numeric_limits<double>::quiet_NaN();
    double col = std::numeric_limits<double>::quiet_NaN();
    bool defined() const { return !std::isnan(row) && !std::isnan(col); }
};

Centroid centroid_of(const kernels::FirstMoments& m) {
    Centroid c;
    const auto m00 = static_cast<double>(m.m00);
    if (m00 != 0) {
        c.row = static_cast<double>(m.m01) / m00;
        c.col = static_cast<double>(m.m10) / m00;
    }
    return c;
}

// cv2.moments(mask.astype(np.uint8)) and the centroid (m01 / m00, m10 / m00).
Centroid centroid_by_opencv(py::handle moments, py::handle mask) {
    py::object m = moments(mask.attr("astype")(global("np").attr("uint8")));
    py::object m00 = m["m00"];
    Centroid c;
    if (compare(m00, py::int_(0), Py_NE)) {
        c.row = as_double(py::object(m["m01"]) / m00);
        c.col = as_double(py::object(m["m10"]) / m00);
    }
    return c;
}

// Natively from the mask's moments when it is a plain two-dimensional mask.
Centroid centroid(py::handle moments, py::handle mask) {
    if (auto plain = masks::plain_mask(mask, masks::Moments::Compute);
        plain && plain->buffer.shape().size() == 2 && plain->stats.moments)
        return centroid_of(*plain->stats.moments);
    return centroid_by_opencv(moments, mask);
}

// np.linalg.norm(np.array(a) - np.array(b)), NaN when either centroid is
// undefined. The norm stays NumPy's own call: it sums the two squares through
// the BLAS dot product, whose rounding (fused or not) depends on the machine.
double centroid_distance(const Centroid& a, const Centroid& b, py::handle np) {
    if (!a.defined() || !b.defined()) return std::numeric_limits<double>::quiet_NaN();
    py::object difference = np.attr("array")(py::make_tuple(a.row - b.row, a.col - b.col));
    return as_double(np.attr("linalg").attr("norm")(difference));
}

// Each mask's centroid once while cv2.moments is the imported (pure)
// function; a replacement is called for both masks of every pair, in order.
void fill_distances(ZeroMatrix& distances, const MaskLists& lists) {
    py::object np = global("np");
    py::object moments = global("cv2").attr("moments");
    if (is_imported_cv2_function(moments, "moments")) {
        std::vector<Centroid> new_centroids, old_centroids;
        for (const auto& mask : lists.new_items) new_centroids.push_back(centroid(moments, mask));
        for (const auto& mask : lists.old_items) old_centroids.push_back(centroid(moments, mask));
        for (std::size_t i = 0; i < new_centroids.size(); ++i)
            for (std::size_t j = 0; j < old_centroids.size(); ++j)
                distances.set(i, j, centroid_distance(new_centroids[i], old_centroids[j], np));
        return;
    }
    for (std::size_t i = 0; i < lists.new_items.size(); ++i) {
        for (std::size_t j = 0; j < lists.old_items.size(); ++j) {
            const Centroid new_centroid = centroid_by_opencv(moments, lists.new_items[i]);
            const Centroid old_centroid = centroid_by_opencv(moments, lists.old_items[j]);
            distances.set(i, j, centroid_distance(new_centroid, old_centroid, np));
        }
    }
}

py::object cal_centroid_distance(const Args& a) {
    const MaskLists lists = mask_lists(a);
    ZeroMatrix distances(lists.n_new, lists.n_old);
    fill_distances(distances, lists);
    py::object np = global("np");
    py::object farthest;
    try {
        farthest = np.attr("nanmax")(distances.array());
    } catch (py::error_already_set&) {
        if (lists.n_new == 0 || lists.n_old == 0)
            rethrow_with_note(cat("no pair to compare: ", lists.n_new, " new and ", lists.n_old, " old masks"));
        throw;
    }
    py::object filled = np.attr("nan_to_num")(distances.array(), "nan"_a = farthest + py::float_(1.0));
    return py::int_(1) - filled / (np.attr("max")(filled) + py::float_(kDenominatorGuard));
}

}  // namespace

const FunctionSpec calculate_iou_spec{
    "calculate_iou",
    "box1, box2",
    R"(Calculate the Intersection over Union (IoU) between two bounding boxes.

Args:
    box1: (x_min, y_min, x_max, y_max) of the first box.
    box2: (x_min, y_min, x_max, y_max) of the second box.

Returns:
    float: intersection area / union area, or 0 when the union area is not positive.
)",
    calculate_iou,
};

const FunctionSpec cal_masks_iou_scores_spec{
    "cal_masks_iou_scores",
    "masks_new, masks_old",
    nullptr,
    cal_masks_iou_scores,
};

const FunctionSpec cal_centroid_distance_spec{
    "cal_centroid_distance",
    "masks_new, masks_old",
    nullptr,
    cal_centroid_distance,
};

}  // namespace vexo
