// Motion score: mean dense optical-flow magnitude inside each mask between the
// first and the sixth frame of a clip.
//
// The flow itself is OpenCV's. Per mask, only the pixels inside the mask's
// bounding box are looked at: the magnitudes picked there are the same ones,
// in the same order, as those picked from the whole frame, so NumPy's mean
// gives the same number.
#include <optional>

#include "masks/mask_stats.h"
#include "module/arrays.h"
#include "module/runtime.h"

namespace vexo {
namespace {

// cv2.imread(video_frames[index], IMREAD_GRAYSCALE), refusing a path OpenCV cannot take.
py::object read_grey_frame(py::handle cv2, py::handle video_frames, int index, py::object& path) {
    try {
        path = video_frames[py::int_(index)];
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_IndexError))
            rethrow_with_note(py::str("frames 0 and 5 are compared: video_frames needs at least six paths"));
        throw;
    }
    check_opencv_path(path);
    return cv2.attr("imread")(path, cv2.attr("IMREAD_GRAYSCALE"));
}

// Farneback flow between the two frames: pyramid scale 0.5, 3 levels, window
// 15, 3 iterations, polynomial neighbourhood 5 and sigma 1.2, no flags. OpenCV
// refuses an unread frame with an assertion about an empty image; the note
// names the file.
py::object dense_flow(py::handle cv2, const py::object& prev_frame, const py::object& current_frame,
                      const py::object& prev_path, const py::object& current_path) {
    try {
        return cv2.attr("calcOpticalFlowFarneback")(prev_frame, current_frame, py::none(), 0.5, 3, 15, 3, 5, 1.2, 0);
    } catch (py::error_already_set&) {
        if (prev_frame.is_none()) rethrow_with_note(cat("frame could not be read: ", py::repr(prev_path)));
        if (current_frame.is_none()) rethrow_with_note(cat("frame could not be read: ", py::repr(current_path)));
        throw;
    }
}

// np.mean(masked_mag[binary_mask == 1]) if np.any(binary_mask) else 0, with
// binary_mask = (mask > 0).astype(np.uint8) and masked_mag = cv2.bitwise_and(mag, mag, mask=binary_mask).
py::object score_by_opencv(py::handle cv2, py::handle np, py::handle mag, py::handle mask) {
    py::object binary_mask = compared(mask, py::int_(0), Py_GT).attr("astype")(np.attr("uint8"));
    py::object masked_mag = cv2.attr("bitwise_and")(mag, mag, "mask"_a = binary_mask);
    if (!truthy(np.attr("any")(binary_mask))) return py::int_(0);
    return np.attr("mean")(masked_mag[compared(binary_mask, py::int_(1), Py_EQ)]);
}

// The same score from the mask's bounding box, for a plain mask of the
// magnitude's shape; nullopt when the mask needs the whole-frame way.
std::optional<py::object> score_in_box(py::handle np, py::handle mag, const std::vector<Py_ssize_t>& mag_shape,
                                       py::handle mask) {
    auto plain = masks::plain_mask(mask, masks::Moments::Skip);
    if (!plain || plain->buffer.shape() != mag_shape) return std::nullopt;
    const auto& box = plain->stats.bounds;
    if (box.empty()) return py::int_(0);
    const py::tuple window = masks::window_of(box);
    py::object inside = compared(py::object(mask[window]), py::int_(0), Py_GT);
    if (!truthy(np.attr("any")(inside))) return py::int_(0);
    return np.attr("mean")(py::object(mag[window])[inside]);
}

py::object compute_motion_score_in_polygon(const Args& a) {
    py::handle video_frames = a[0], masks_dict = a[1];
    py::object cv2 = global("cv2");
    py::object np = global("np");
    py::object prev_path, current_path;
    py::object prev_frame = read_grey_frame(cv2, video_frames, 0, prev_path);
    py::object current_frame = read_grey_frame(cv2, video_frames, 5, current_path);
    py::object flow = dense_flow(cv2, prev_frame, current_frame, prev_path, current_path);
    const auto polar = unpack(cv2.attr("cartToPolar")(py::object(flow[py::make_tuple(py::ellipsis(), 0)]),
                                                      py::object(flow[py::make_tuple(py::ellipsis(), 1)])),
                              2);
    const py::object& mag = polar[0];

    // The box shortcut skips cv2.bitwise_and, so only while it is the imported one.
    std::optional<std::vector<Py_ssize_t>> mag_shape;
    if (is_imported_cv2_function(cv2.attr("bitwise_and"), "bitwise_and"))
        if (auto buffer = MaskBuffer::of(mag); buffer && buffer->shape().size() == 2) mag_shape = buffer->shape();

    py::dict scores;
    const py::list items = list_of(masks_dict.attr("items")());
    for (py::handle item : items) {
        const auto key_and_mask = unpack(item, 2);
        const py::object& mask = key_and_mask[1];
        std::optional<py::object> score;
        if (mag_shape) score = score_in_box(np, mag, *mag_shape, mask);
        try {
            scores[key_and_mask[0]] = score ? *score : score_by_opencv(cv2, np, mag, mask);
        } catch (py::error_already_set&) {
            rethrow_with_note(cat("mask ", py::repr(key_and_mask[0]), " against a flow field of shape ",
                                  py::object(mag.attr("shape"))));
        }
    }
    return scores;
}

}  // namespace

const FunctionSpec compute_motion_score_in_polygon_spec{
    "compute_motion_score_in_polygon",
    "video_frames, masks_dict",
    R"(Compute motion scores using Optical Flow inside polygons defined by masks.

Args:
    video_frames: frame image paths of one clip; frames 0 and 5 are compared.
    masks_dict: box key -> mask of the frames' height x width.

Returns:
    dict: box key -> mean flow magnitude in pixels over the mask, or 0 for an empty mask.
)",
    compute_motion_score_in_polygon,
};

}  // namespace vexo
