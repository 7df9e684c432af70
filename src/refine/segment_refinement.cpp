// Cleaning every object's mask of a tracked clip, frame by frame: cut to the
// pen, keep the main blob and its fragments, follow the object's centroid.
#include <algorithm>

#include "refine/blob_geometry.h"
#include "refine/mask_refinement.h"

namespace vexo {
namespace {

// The filled pen polygon of the last object, reused while its vertices and
// the frame size stay the same (within one call; nothing outlives it).
struct PenFill {
    py::object vertices, filled;
    std::size_t rows = 0, cols = 0;
};

// Equal int32 vertex arrays (anything else counts as different: the pen is filled anew).
bool same_vertices(py::handle a, py::handle b) {
    const auto x = ArrayBuffer<std::int32_t>::of(a), y = ArrayBuffer<std::int32_t>::of(b);
    if (!x || !y || x->ndim() != y->ndim() || x->size() != y->size()) return false;
    for (int i = 0; i < x->ndim(); ++i)
        if (x->dim(i) != y->dim(i)) return false;
    return std::equal(x->data(), x->data() + x->size(), y->data());
}

// The pen mask get_in_pen_mask fills for `vertices` on a rows x cols frame.
py::object filled_pen(py::handle vertices, std::size_t rows, std::size_t cols, PenFill& memo) {
    py::object fill_poly = global("cv2").attr("fillPoly");
    const bool trusted = is_imported_cv2_function(fill_poly, "fillPoly");
    if (trusted && memo.filled && memo.rows == rows && memo.cols == cols && same_vertices(memo.vertices, vertices))
        return memo.filled;
    py::object pen_mask = new_array(py::make_tuple(rows, cols), "uint8", true);
    py::list polygons;
    polygons.append(vertices);
    fill_poly(pen_mask, polygons, 1);
    memo = trusted ? PenFill{py::reinterpret_borrow<py::object>(vertices), pen_mask, rows, cols} : PenFill{};
    return pen_mask;
}

// A byte frame (see byte_frame) of shape H x W or 1 x H x W: the in-pen cut
// keeps its shape, and its blobs are labelled as the squeezed frame's.
std::optional<MaskBuffer> plain_frame_mask(py::handle mask) {
    auto buffer = byte_frame(mask);
    if (!buffer) return std::nullopt;
    const auto& shape = buffer->shape();
    if (shape.size() == 2 || (shape.size() == 3 && shape[0] == 1)) return buffer;
    return std::nullopt;
}

// The filled pen of the frame, read and filled as get_in_pen_mask does.
py::object pen_mask(py::handle frame_idx, py::handle pen_json_path, py::handle frame_names, std::size_t rows,
                    std::size_t cols, PenFill& memo) {
    py::object np = global("np");
    py::object points = global("draw_pen")(frame_names[frame_idx], pen_json_path, "drawout"_a = false);
    py::object vertices = np.attr("array")(points, "dtype"_a = np.attr("int32"));
    return filled_pen(vertices, rows, cols, memo);
}

// get_in_pen_mask(frame_idx, mask, pen_json_path, frame_names). While that is
// the module's own function and the mask is plain, the same steps run here
// with the filled pen reused and the AND taken inside the mask's nonzero
// rectangle only.
py::object in_pen_mask(py::handle frame_idx, py::handle mask, py::handle pen_json_path, py::handle frame_names,
                       PenFill& memo) {
    py::object cut = global("get_in_pen_mask");
    const auto frame = is_own_function(cut, get_in_pen_mask_spec) ? plain_frame_mask(mask) : std::nullopt;
    if (!frame) return cut(frame_idx, mask, pen_json_path, frame_names);

    const kernels::MaskView& view = frame->view();
    py::object np = global("np");
    py::object pen = pen_mask(frame_idx, pen_json_path, frame_names, view.rows, view.cols, memo);

    const auto pen_view = ArrayBuffer<std::uint8_t>::of(pen);
    if (!pen_view) return np.attr("logical_and")(mask, pen);
    py::object result = np.attr("zeros")(mask.attr("shape"), "dtype"_a = np.attr("bool_"));
    kernels::Bounds region;
    kernels::nonzero_bounds(view, region);
    kernels::and_with_pen(view, pen_view->data(), region, ArrayBuffer<bool>::of(result, true)->data());
    return result;
}

bool has_no_pixels(py::handle mask) { return truthy(compared(count_nonzero(mask), py::int_(0), Py_EQ)); }

void remember_centroid(py::handle self, py::handle object_id, py::object cx, py::object cy) {
    py::list centroid;
    centroid.append(cx);
    centroid.append(cy);
    self.attr("prev_centroids")[object_id] = global("np").attr("array")(centroid);
}

// The centroid of a cleaned mask from its moments, stored for the object when
// the mask has any pixel; returns whether it has one. `within`, when given,
// holds every pixel the mask can have.
bool update_centroid(py::handle self, py::handle object_id, py::handle cleaned_mask,
                     const kernels::Bounds* within = nullptr) {
    const auto frame = byte_frame(cleaned_mask);
    if (frame && frame->view().type == kernels::ElementType::Bool) {
        kernels::Bounds region;
        if (within) {
            region = *within;
        } else {
            kernels::nonzero_bounds(frame->view(), region);
        }
        const auto sums = kernels::nonzero_sums(frame->view(), region);
        if (sums.area == 0) return false;
        if (is_imported_cv2_function(global("cv2").attr("moments"), "moments")) {
            const auto m00 = static_cast<double>(sums.area);
            remember_centroid(self, object_id, py::float_(static_cast<double>(sums.sum_x) / m00),
                              py::float_(static_cast<double>(sums.sum_y) / m00));
            return true;
        }
    } else if (!truthy(cleaned_mask.attr("any")())) {
        return false;
    }
    py::object np = global("np");
    py::object plane = cleaned_mask.attr("squeeze")().attr("astype")(np.attr("uint8"));
    py::object M = global("cv2").attr("moments")(plane);
    py::object m00 = M["m00"];
    if (truthy(compared(m00, py::int_(0), Py_NE))) {
        remember_centroid(self, object_id, py::object(M["m10"]) / m00, py::object(M["m01"]) / m00);
    }
    return true;
}

// Reusable memory for the per-object crops of one call: OpenCV writes into a
// crop-shaped view instead of allocating (and the kernel zeroing) new pages.
class Scratch {
public:
    py::object view(const char* dtype, std::size_t rows, std::size_t cols) {
        py::object& pool = pools_[dtype[0] == 'i' ? 0 : 1];
        const std::size_t size = rows * cols;
        if (!pool || py::len(pool) < size) pool = new_array(py::make_tuple(size), dtype, false);
        py::object flat = pool[py::slice(std::nullopt, static_cast<Py_ssize_t>(size), std::nullopt)];
        return flat.attr("reshape")(rows, cols);
    }

private:
    py::object pools_[2];  // int32, uint8
};

struct Clip {
    py::handle self, video_segments, video_dir, frame_names;
    PenFill pen;
    Scratch scratch;
};

void store(const Clip& clip, py::handle frame_idx, py::handle object_id, py::handle mask) {
    py::object segments = clip.video_segments[frame_idx];
    segments[object_id] = mask;
}

// The uncleaned mask goes on to the cleaning, so that a first frame where
// nothing survives keeps it whole.
void finish_object(Clip& clip, py::handle frame_idx, py::handle object_id, py::handle cleaned_mask,
                   const kernels::Bounds* within = nullptr) {
    store(clip, frame_idx, object_id, cleaned_mask);
    if (!update_centroid(clip.self, object_id, cleaned_mask, within))
        vexo::print(cat("frame ", frame_idx, "--obj_id", object_id, "-- no mask"));
}

// The whole cleaning of one object inside its mask's rectangle, without the
// frame-sized in-pen mask and label image, while the pen cut and every method
// on the way are the module's own and OpenCV's functions the ones imported.
// Returns false, having done nothing, otherwise. `bounds` is the plain mask's
// nonzero rectangle; the cleaned mask cannot reach beyond it.
bool refine_in_rectangle(Clip& clip, py::handle frame_idx, py::handle object_id, py::handle mask,
                         const kernels::MaskView& view, const kernels::Bounds& bounds, py::handle pen_json_path) {
    py::handle self = clip.self;
    if (!is_own_function(global("get_in_pen_mask"), get_in_pen_mask_spec) ||
        !is_own_method(self, "get_main_blob", get_main_blob_spec) ||
        !is_own_method(self, "get_dis_to_main_and_prev_blob", get_dis_to_main_and_prev_blob_spec) ||
        !measures_natively(self) || !labels_natively())
        return false;
    const kernels::Bounds crop = even_aligned(bounds);
    if (crop.row_begin == 0 && crop.col_begin == 0 && crop.row_end == view.rows && crop.col_end == view.cols)
        return false;

    py::object pen = pen_mask(frame_idx, pen_json_path, clip.frame_names, view.rows, view.cols, clip.pen);
    const std::size_t height = crop.row_end - crop.row_begin, width = crop.col_end - crop.col_begin;
    py::object foreground = clip.scratch.view("uint8", height, width);
    const std::size_t inside = kernels::pen_foreground(view, ArrayBuffer<std::uint8_t>::of(pen)->data(), crop,
                                                       ArrayBuffer<std::uint8_t>::of(foreground, true)->data());
    if (inside == 0) {
        py::object np = global("np");
        store(clip, frame_idx, object_id, np.attr("zeros")(mask.attr("shape"), "dtype"_a = np.attr("bool_")));
        return true;
    }
    auto [components, placed] =
        label_foreground(foreground, crop, view.rows, view.cols, clip.scratch.view("int32", height, width));
    py::object prev_centroids = self.attr("prev_centroids");
    const py::tuple blob = choose_main_blob(self, components, prev_centroids, object_id);
    const Retention rules{self, blob[1], blob[2], blob[4], blob[3], blob[5], prev_centroids, object_id};
    const Py_ssize_t count = index_value(blob[0]);
    py::object cleaned_mask = cleaned_in_rectangles(std::move(placed), *label_value(blob[5]), count, rules, frame_idx,
                                                    mask, clip.video_segments);
    finish_object(clip, frame_idx, object_id, cleaned_mask, &bounds);
    return true;
}

void refine_object(Clip& clip, py::handle frame_idx, py::handle object_id, py::handle mask) {
    const auto frame = plain_frame_mask(mask);
    kernels::Bounds bounds;
    if (frame) kernels::nonzero_bounds(frame->view(), bounds);
    if (frame ? bounds.empty() : has_no_pixels(mask)) return;
    py::handle self = clip.self;
    py::object pen_json_path = global("get_pen_json_path")(clip.video_dir, self.attr("custom_pen_json_path"));
    if (frame && refine_in_rectangle(clip, frame_idx, object_id, mask, frame->view(), bounds, pen_json_path)) return;
    py::object in_pen = in_pen_mask(frame_idx, mask, pen_json_path, clip.frame_names, clip.pen);
    if (has_no_pixels(in_pen)) {
        store(clip, frame_idx, object_id, in_pen);
        return;
    }
    const auto blob = unpack(self.attr("get_main_blob")(in_pen, self.attr("prev_centroids"), object_id), 7);
    py::object cleaned_mask = self.attr("get_dis_to_main_and_prev_blob")(
        blob[0], blob[6], blob[1], blob[2], blob[4], blob[3], blob[5], self.attr("prev_centroids"), object_id,
        frame_idx, mask, clip.video_segments);
    finish_object(clip, frame_idx, object_id, cleaned_mask);
}

py::object process_video_segments(const Args& a) {
    Clip clip{a[0], a[1], a[2], a[3], {}, {}};
    // Snapshots: the caller's methods run inside the loops.
    const py::list frames = list_of(a[1].attr("items")());
    for (py::handle frame : frames) {
        const auto frame_item = unpack(frame, 2);
        const py::list objects = list_of(frame_item[1].attr("items")());
        for (py::handle object : objects) {
            const auto object_item = unpack(object, 2);
            refine_object(clip, frame_item[0], object_item[0], object_item[1]);
        }
    }
    return py::reinterpret_borrow<py::object>(a[1]);
}

}  // namespace

const FunctionSpec process_video_segments_spec{
    "Mask_Refinement.process_video_segments",
    "self, video_segments, video_dir, frame_names",
    nullptr,
    process_video_segments,
};

}  // namespace vexo
