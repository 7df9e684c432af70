// Which connected blob of an object's mask is the tracked animal, and which
// fragments stay attached to it.
//
// The fast paths work inside rectangles and give the whole frame's results:
// - components: OpenCV labels the mask's nonzero rectangle with its origin
//   moved down to even coordinates, so that its 2 x 2 block scan meets the
//   components in the same order as over the whole frame; statistics and
//   centroids are counted here in frame coordinates (OpenCV's own statistics
//   cost several times its labelling);
// - contours: a blob traced inside its rectangle grown by one pixel (clipped
//   to the frame, so a blob touching the frame edge still touches it) has the
//   vertices it has in the whole frame, shifted by OpenCV's own offset.
#include "refine/blob_geometry.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "refine/mask_refinement.h"

namespace vexo {
namespace {

// Coordinates below this keep every squared distance exact as a double, as
// NumPy's int32 differences are.
constexpr std::int64_t kVertexLimit = std::int64_t{1} << 25;

// ---- blob_shortest_distance -------------------------------------------------

// The vertices of every contour, natively when each is a non-empty plain
// int32 array of shape (n, 1, 2), as OpenCV returns them.
std::optional<std::vector<kernels::Point>> contour_vertices(py::handle contours) {
    std::vector<kernels::Point> points;
    for (py::handle contour : contours) {
        auto xy = ArrayBuffer<std::int32_t>::of(contour);
        if (!xy || xy->ndim() != 3 || xy->dim(0) == 0 || xy->dim(1) != 1 || xy->dim(2) != 2) return std::nullopt;
        for (std::size_t i = 0; i < xy->size(); i += 2) {
            const kernels::Point p{xy->data()[i], xy->data()[i + 1]};
            if (std::llabs(p.x) >= kVertexLimit || std::llabs(p.y) >= kVertexLimit) return std::nullopt;
            points.push_back(p);
        }
    }
    return points;
}

// All contours stacked into one list of points; a single point stays a one-row list.
py::object stacked_points(py::handle contours) {
    py::object np = global("np");
    return np.attr("atleast_2d")(np.attr("vstack")(contours).attr("squeeze")());
}

// The smallest distance between a vertex of `contours1` and one of `contours2` (both non-empty lists).
py::object vertex_distance(py::handle contours1, py::handle contours2) {
    py::object np = global("np");
    const auto a = contour_vertices(contours1), b = contour_vertices(contours2);
    if (a && b) return np.attr("float64")(std::sqrt(static_cast<double>(kernels::min_squared_distance(*a, *b))));
    py::object points1 = np.attr("expand_dims")(stacked_points(contours1), 1);
    py::object points2 = np.attr("expand_dims")(stacked_points(contours2), 0);
    return np.attr("linalg").attr("norm")(points1 - points2, "axis"_a = 2).attr("min")();
}

// findContours(mask, RETR_EXTERNAL, CHAIN_APPROX_SIMPLE, **offset)[0].
py::object external_contours(py::handle mask, py::kwargs offset = {}) {
    py::object cv2 = global("cv2");
    py::object found = cv2.attr("findContours")(mask, cv2.attr("RETR_EXTERNAL"), cv2.attr("CHAIN_APPROX_SIMPLE"), **offset);
    return unpack(found, 2)[0];
}

py::object shortest_distance(py::handle contours1, py::handle contours2) {
    if (py::len(contours1) == 0 || py::len(contours2) == 0) return global("np").attr("inf");
    return vertex_distance(contours1, contours2);
}

py::object blob_shortest_distance(const Args& a) {
    py::object contours1 = external_contours(a[1]);
    py::object contours2 = external_contours(a[2]);
    return shortest_distance(contours1, contours2);
}

// ---- get_main_blob ------------------------------------------------------------

Components components_of(py::object found) {
    auto parts = unpack(found, 4);
    return {parts[0], parts[1], parts[2], parts[3]};
}

// OpenCV refuses to label an image without pixels in its newer releases and
// crashes the process in older ones: the refusal is made here, for every release.
void refuse_empty_image(py::handle cv2, py::handle image) {
    if (compare(image.attr("size"), py::int_(0), Py_EQ))
        raise_error(cv2.attr("error"), py::str("connectedComponentsWithStats: the mask has no pixels"));
}

// connectedComponentsWithStats((mask * 255).astype(uint8).squeeze(), connectivity=8), as written.
Components frame_components(py::handle mask) {
    py::object np = global("np");
    py::object cv2 = global("cv2");
    py::object scaled = mask * py::int_(255);
    py::object image = scaled.attr("astype")(np.attr("uint8")).attr("squeeze")();
    refuse_empty_image(cv2, image);
    return components_of(cv2.attr("connectedComponentsWithStats")(image, "connectivity"_a = 8));
}

constexpr int kStatColumns = 5;  // left, top, width, height, area

void write_stats(const kernels::Bounds& b, std::int64_t area, std::int32_t* row) {
    row[0] = static_cast<std::int32_t>(b.col_begin);
    row[1] = static_cast<std::int32_t>(b.row_begin);
    row[2] = static_cast<std::int32_t>(b.col_end - b.col_begin);
    row[3] = static_cast<std::int32_t>(b.row_end - b.row_begin);
    row[4] = static_cast<std::int32_t>(area);
}

void write_centroid(const kernels::LabelSums& s, double* row) {
    row[0] = static_cast<double>(s.sum_x) / static_cast<double>(s.area);
    row[1] = static_cast<double>(s.sum_y) / static_cast<double>(s.area);
}

// Rows of `stats` and `centroids` for every label of the crop at `crop`, the
// background being everything else of the frame; returns each label's rectangle.
std::vector<kernels::Bounds> frame_statistics(const std::int32_t* crop_labels, const kernels::Bounds& crop,
                                              std::size_t count, std::size_t rows, std::size_t cols,
                                              std::int32_t* stats, double* centroids) {
    const std::size_t height = crop.row_end - crop.row_begin, width = crop.col_end - crop.col_begin;
    const auto found = kernels::label_stats(crop_labels, height, width, crop.row_begin, crop.col_begin, count);
    kernels::LabelSums background{static_cast<std::int64_t>(rows * cols),
                                  static_cast<std::int64_t>(rows * (cols * (cols - 1) / 2)),
                                  static_cast<std::int64_t>(cols * (rows * (rows - 1) / 2))};
    std::vector<kernels::Bounds> bounds(count);
    for (std::size_t label = 1; label < count; ++label) {
        const kernels::LabelSums& s = found[label].sums;
        write_stats(found[label].bounds, s.area, stats + label * kStatColumns);
        write_centroid(s, centroids + 2 * label);
        bounds[label] = found[label].bounds;
        background.area -= s.area;
        background.sum_x -= s.sum_x;
        background.sum_y -= s.sum_y;
    }
    kernels::Bounds inside = kernels::zero_bounds(crop_labels, height, width);
    if (!inside.empty()) {
        inside = {inside.row_begin + crop.row_begin, inside.row_end + crop.row_begin, inside.col_begin + crop.col_begin,
                  inside.col_end + crop.col_begin};
    }
    write_stats(kernels::bounds_union(kernels::outside_bounds(rows, cols, crop), inside), background.area, stats);
    write_centroid(background, centroids);
    return bounds;
}

// The frame's label image with the crop's labels copied in at `crop`.
py::object frame_labels(const PlacedLabels& placed) {
    py::object labels = new_array(py::make_tuple(placed.rows, placed.cols), "int32", true);
    const kernels::Bounds& crop = placed.region;
    const std::size_t width = crop.col_end - crop.col_begin;
    std::int32_t* out = ArrayBuffer<std::int32_t>::of(labels, true)->data();
    for (std::size_t r = crop.row_begin; r < crop.row_end; ++r)
        std::copy_n(placed.labels.data() + (r - crop.row_begin) * width, width, out + r * placed.cols + crop.col_begin);
    return labels;
}

// The components of a plain bool or uint8 mask, labelled inside its nonzero
// rectangle; nullopt sends the mask to `frame_components`.
std::optional<Components> components_in_rectangle(py::handle mask) {
    const auto frame = byte_frame(mask);
    if (!frame) return std::nullopt;
    const kernels::MaskView& view = frame->view();
    kernels::Bounds crop;
    kernels::nonzero_bounds(view, crop);
    if (crop.empty()) return std::nullopt;
    crop = even_aligned(crop);
    if (crop.row_begin == 0 && crop.col_begin == 0 && crop.row_end == view.rows && crop.col_end == view.cols)
        return std::nullopt;
    if (!labels_natively()) return std::nullopt;

    py::object foreground =
        new_array(py::make_tuple(crop.row_end - crop.row_begin, crop.col_end - crop.col_begin), "uint8", false);
    kernels::foreground_crop(view, crop, ArrayBuffer<std::uint8_t>::of(foreground, true)->data());
    auto [components, placed] = label_foreground(foreground, crop, view.rows, view.cols);
    components.labels = frame_labels(placed);
    return components;
}

// norm(centroid - prev_centroid)
py::object centroid_distance(py::handle centroid, py::handle prev_centroid) {
    return global("np").attr("linalg").attr("norm")(centroid - prev_centroid);
}

// The candidate whose centroid is nearest the previous one (the earlier one on a tie).
py::object nearest_candidate(py::handle candidates, py::handle centroids, py::handle prev_centroid) {
    py::cpp_function dist_to_prev([centroids, prev_centroid](py::handle idx) {
        return nested("Mask_Refinement.get_main_blob.dist_to_prev",
                      [&] { return centroid_distance(centroids[idx], prev_centroid); });
    });
    return builtins().min(candidates, "key"_a = dist_to_prev);
}

py::object get_main_blob(const Args& a) {
    auto found = components_in_rectangle(a[1]);
    return choose_main_blob(a[0], found ? *found : frame_components(a[1]), a[2], a[3]);
}

// ---- get_dis_to_main_and_prev_blob --------------------------------------------

// Blob masks over the whole frame, measured by whatever `self.blob_shortest_distance` is.
class FrameBlobs {
public:
    FrameBlobs(py::handle self, py::handle labels, py::handle best_idx, py::object cleaned)
        : self_(self), labels_(labels), best_idx_(best_idx), cleaned_(std::move(cleaned)) {}

    static constexpr bool kMeasuresEveryBlob = true;

    py::object distance_to_main(Py_ssize_t label) {
        py::object uint8 = global("np").attr("uint8");
        py::object main_blob_mask = compared(labels_, best_idx_, Py_EQ).attr("astype")(uint8);
        py::object current_blob_mask = compared(labels_, py::int_(label), Py_EQ).attr("astype")(uint8);
        return self_.attr("blob_shortest_distance")(main_blob_mask, current_blob_mask);
    }

    void retain(Py_ssize_t label) {
        py::object blob = compared(labels_, py::int_(label), Py_EQ);
        or_assign(cleaned_, blob);
    }

    bool any() { return truthy(cleaned_.attr("any")()); }
    py::object cleaned() const { return cleaned_; }

private:
    py::handle self_, labels_, best_idx_;
    py::object cleaned_;
};

// The same inside each blob's rectangle of placed labels, for the module's
// own distance function and OpenCV's contours; a distance is measured only
// when the retention rule looks at it.
class RectangleBlobs {
public:
    static constexpr bool kMeasuresEveryBlob = false;

    RectangleBlobs(PlacedLabels placed, std::int32_t best)
        : placed_(std::move(placed)),
          best_(best),
          cleaned_(new_array(py::make_tuple(placed_.rows, placed_.cols), "bool_", true)),
          out_(*ArrayBuffer<bool>::of(cleaned_, true)) {}

    py::object distance_to_main(Py_ssize_t label) {
        if (!main_contours_) main_contours_ = contours(best_);
        return shortest_distance(main_contours_, contours(static_cast<std::int32_t>(label)));
    }

    void retain(Py_ssize_t label) {
        if (static_cast<std::size_t>(label) >= placed_.bounds.size()) return;
        marked_ |= kernels::mark_label(placed_.labels.data(), placed_.region, static_cast<std::int32_t>(label),
                                       placed_.bounds[static_cast<std::size_t>(label)], out_.data(), placed_.cols);
    }

    bool any() const { return marked_; }
    py::object cleaned() const { return cleaned_; }

private:
    // The external contours of one blob, in frame coordinates.
    py::object contours(std::int32_t label) {
        const auto index = static_cast<std::size_t>(label);
        if (index >= placed_.bounds.size() || placed_.bounds[index].empty()) return py::tuple();
        const auto region = kernels::grown_by_one(placed_.bounds[index], placed_.rows, placed_.cols);
        py::object crop = new_array(
            py::make_tuple(region.row_end - region.row_begin, region.col_end - region.col_begin), "uint8", true);
        kernels::label_crop(placed_.labels.data(), placed_.region, label, region,
                            ArrayBuffer<std::uint8_t>::of(crop, true)->data());
        py::kwargs offset;
        offset["offset"] = py::make_tuple(region.col_begin, region.row_begin);
        return external_contours(crop, offset);
    }

    PlacedLabels placed_;
    std::int32_t best_;
    py::object cleaned_;
    ArrayBuffer<bool> out_;
    py::object main_contours_;
    bool marked_ = false;
};

// Keeps every blob near the previous centroid that is the main blob or a
// large enough fragment close enough to it.
template <class Blobs>
void retain_blobs(Blobs& blobs, Py_ssize_t num_labels, const Retention& r) {
    py::object area_column = global("cv2").attr("CC_STAT_AREA");
    for (Py_ssize_t label_idx = 1; label_idx < num_labels; ++label_idx) {
        py::int_ label(label_idx);
        py::object area = r.stats[py::make_tuple(label, area_column)];
        py::object centroid = r.centroids[label];
        py::object distance_to_main;
        if constexpr (Blobs::kMeasuresEveryBlob) distance_to_main = blobs.distance_to_main(label_idx);
        py::object prev_centroid = r.prev_centroids.attr("get")(r.object_id);
        py::object distance_to_prev = prev_centroid.is_none() ? py::int_(0) : centroid_distance(centroid, prev_centroid);

        if (!truthy(compared(distance_to_prev, r.self.attr("MAX_PREV_DIST"), Py_LE))) continue;
        bool keep = truthy(compared(label, r.best_idx, Py_EQ));
        if (!keep && truthy(compared(area, r.min_area_threshold, Py_GE))) {
            if (!distance_to_main) distance_to_main = blobs.distance_to_main(label_idx);
            keep = truthy(compared(distance_to_main, r.max_distance_threshold, Py_LE));
        }
        if (keep) blobs.retain(label_idx);
    }
}

// The cleaned mask as returned: the uncleaned input when nothing survives on
// the clip's first frame, with a leading axis of length 1.
py::object finished(py::object cleaned_mask, bool any, py::handle frame_idx, py::handle object_id, py::handle mask,
                    py::handle video_segments) {
    py::object np = global("np");
    if (!any) {
        const py::list keys = list_of(video_segments);
        py::object first_frame = keys[0];
        if (truthy(compared(frame_idx, first_frame, Py_EQ))) {
            cleaned_mask = mask.attr("astype")(np.attr("bool_"));
        } else {
            vexo::print(cat("clean frame", frame_idx, "--obj_id", object_id));
        }
    }
    if (compare(cleaned_mask.attr("ndim"), py::int_(2), Py_EQ))
        cleaned_mask = np.attr("expand_dims")(cleaned_mask, "axis"_a = 0);
    return cleaned_mask;
}

// A plain int32 label image as placed labels covering the whole frame, and
// the main blob's label; nullopt sends the cleaning the whole-frame way.
std::optional<std::pair<PlacedLabels, std::int32_t>> whole_frame_labels(py::handle labels, py::handle num_labels,
                                                                        py::handle best_idx) {
    auto image = ArrayBuffer<std::int32_t>::of(labels);
    const auto count = label_value(num_labels), best = label_value(best_idx);
    if (!image || image->ndim() != 2 || !count || !best || *best < 1) return std::nullopt;
    const std::size_t known = std::max<std::size_t>(static_cast<std::size_t>(*count), static_cast<std::size_t>(*best) + 1);
    if (known > image->size() + 1) return std::nullopt;
    const std::size_t rows = image->dim(0), cols = image->dim(1);
    auto bounds = kernels::label_bounds(image->data(), rows, cols, known);
    return std::pair{PlacedLabels{std::move(*image), {0, rows, 0, cols}, rows, cols, std::move(bounds)}, *best};
}

py::object get_dis_to_main_and_prev_blob(const Args& a) {
    py::handle self = a[0], num_labels = a[1], labels = a[2], best_idx = a[7], object_id = a[9], frame_idx = a[10],
               mask = a[11], video_segments = a[12];
    const Retention rules{self, a[3], a[4], a[5], a[6], best_idx, a[8], object_id};
    if (measures_natively(self)) {
        if (auto placed = whole_frame_labels(labels, num_labels, best_idx))
            return cleaned_in_rectangles(std::move(placed->first), placed->second, index_value(num_labels), rules,
                                         frame_idx, mask, video_segments);
    }
    py::object np = global("np");
    FrameBlobs blobs(self, labels, best_idx, np.attr("zeros")(labels.attr("shape"), "dtype"_a = np.attr("bool_")));
    retain_blobs(blobs, index_value(num_labels), rules);
    return finished(blobs.cleaned(), blobs.any(), frame_idx, object_id, mask, video_segments);
}

}  // namespace

kernels::Bounds even_aligned(kernels::Bounds region) {
    region.row_begin &= ~std::size_t{1};
    region.col_begin &= ~std::size_t{1};
    return region;
}

bool labels_natively() {
    py::object cv2 = global("cv2");
    return is_imported_cv2_function(cv2.attr("connectedComponentsWithStats"), "connectedComponentsWithStats") &&
           is_imported_cv2_function(cv2.attr("connectedComponents"), "connectedComponents");
}

std::pair<Components, PlacedLabels> label_foreground(py::handle foreground, const kernels::Bounds& crop,
                                                     std::size_t rows, std::size_t cols, py::handle labels_out) {
    py::object labeller = global("cv2").attr("connectedComponents");
    const auto labelled = unpack(labels_out.is_none() ? labeller(foreground, "connectivity"_a = 8)
                                                      : labeller(foreground, "labels"_a = labels_out, "connectivity"_a = 8),
                                 2);
    auto crop_labels = ArrayBuffer<std::int32_t>::of(labelled[1]);
    const Py_ssize_t count = clamped_index(labelled[0]);
    if (!crop_labels || count < 1 ||
        crop_labels->size() != (crop.row_end - crop.row_begin) * (crop.col_end - crop.col_begin))
        throw std::runtime_error("connectedComponents returned labels of an unexpected type or shape");
    const auto n = static_cast<std::size_t>(count);
    Components c{labelled[0], labelled[1], new_array(py::make_tuple(n, kStatColumns), "int32", false),
                 new_array(py::make_tuple(n, 2), "float64", false)};
    auto bounds = frame_statistics(crop_labels->data(), crop, n, rows, cols,
                                   ArrayBuffer<std::int32_t>::of(c.stats, true)->data(),
                                   ArrayBuffer<double>::of(c.centroids, true)->data());
    return {c, PlacedLabels{std::move(*crop_labels), crop, rows, cols, std::move(bounds)}};
}

py::tuple choose_main_blob(py::handle self, const Components& c, py::handle prev_centroids, py::handle object_id) {
    py::object np = global("np");
    py::object area_column = global("cv2").attr("CC_STAT_AREA");
    py::object areas = c.stats[py::make_tuple(py::slice(1, std::nullopt, std::nullopt), area_column)];
    py::object prev_centroid = prev_centroids.attr("get")(object_id);
    // Equal areas keep their label order: the stable sort makes the choice repeatable.
    py::object order = np.attr("argsort")(-areas, "kind"_a = "stable");
    py::object top5_indices = order[py::slice(std::nullopt, 5, std::nullopt)];
    py::object top5_labels = top5_indices + py::int_(1);
    py::object best_idx = prev_centroid.is_none() ? py::object(top5_labels[py::int_(0)])
                                                  : nearest_candidate(top5_labels, c.centroids, prev_centroid);

    py::object main_area = c.stats[py::make_tuple(best_idx, area_column)];
    py::object approx_radius = np.attr("sqrt")(main_area / np.attr("pi"));
    py::object min_area_threshold = main_area * self.attr("MIN_AREA_RATIO");
    py::object ratios = self.attr("MAX_DISTANCE_RATIOS");
    py::object ratio = truthy(compared(main_area, py::int_(1000), Py_GE)) ? ratios[py::int_(0)] : ratios[py::int_(1)];
    py::object max_distance_threshold = approx_radius * ratio;
    return py::make_tuple(c.num_labels, c.stats, c.centroids, min_area_threshold, max_distance_threshold, best_idx,
                          c.labels);
}

bool is_own_method(py::handle self, const char* name, const FunctionSpec& spec) {
    return is_own_method_of(self.attr(name), self, spec);
}

bool measures_natively(py::handle self) {
    return is_own_method(self, "blob_shortest_distance", blob_shortest_distance_spec) &&
           is_imported_cv2_function(global("cv2").attr("findContours"), "findContours");
}

py::object cleaned_in_rectangles(PlacedLabels placed, std::int32_t best, Py_ssize_t num_labels, const Retention& rules,
                                 py::handle frame_idx, py::handle mask, py::handle video_segments) {
    RectangleBlobs blobs(std::move(placed), best);
    retain_blobs(blobs, num_labels, rules);
    return finished(blobs.cleaned(), blobs.any(), frame_idx, rules.object_id, mask, video_segments);
}

std::optional<std::int32_t> label_value(py::handle value) {
    if (!py::isinstance<py::int_>(value) && !instance_of(value, global("np").attr("integer"))) return std::nullopt;
    Py_ssize_t n = 0;
    try {
        n = clamped_index(value);
    } catch (py::error_already_set&) {
        return std::nullopt;  // an __index__ that fails: only NumPy knows how the value compares
    }
    if (n < 0 || n > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(n);
}

const FunctionSpec blob_shortest_distance_spec{
    "Mask_Refinement.blob_shortest_distance",
    "self, blob_mask1, blob_mask2",
    nullptr,
    blob_shortest_distance,
};

const FunctionSpec get_main_blob_spec{
    "Mask_Refinement.get_main_blob",
    "self, mask, prev_centroids, object_id",
    nullptr,
    get_main_blob,
};

const FunctionSpec get_dis_to_main_and_prev_blob_spec{
    "Mask_Refinement.get_dis_to_main_and_prev_blob",
    "self, num_labels, labels, stats, centroids, max_distance_threshold, min_area_threshold, best_idx, "
    "prev_centroids, object_id, frame_idx, mask, video_segments",
    nullptr,
    get_dis_to_main_and_prev_blob,
};

}  // namespace vexo
