// Carrying tracks into the next clip: the previous clip's best last frame
// prompts the caller's image predictor with its boxes on the new clip's frame,
// and the predicted masks become the next seed when they pass the checks.
#include <string>

#include "module/arrays.h"
#include "module/runtime.h"

namespace vexo {
namespace {

constexpr int kTracks = 10;  // objects per pen, Box0 .. Box9
// Inclusive limit: a table entry of exactly 10 passes and anything above fails, whereas the choice
// of the previous frame needs entries strictly below 50.
constexpr long kMaxCoveragePercent = 10;

// Tests the fixed names rather than the masks present in a frame: removing ["Box3"] leaves nine
// keys, Box0 to Box2 and Box4 to Box9, in numeric order.
py::list kept_boxes(py::handle remove_stack_box) {
    py::list keep_box;
    for (int i = 0; i < kTracks; ++i) {
        py::str key("Box" + std::to_string(i));
        if (!contains(remove_stack_box, key)) keep_box.append(key);
    }
    return keep_box;
}

// Dict order becomes the order along the first axis, so the boxes taken from this stack follow the
// keys of `masks_dict`.
py::object stacked_masks(py::handle masks_dict) {
    return global("np").attr("array")(list_of(masks_dict.attr("values")()));
}

// Predicted masks as N x height x width: one mask gains a leading axis, and
// N x 1 x height x width loses its second.
py::object one_mask_per_box(py::object masks) {
    const py::object ndim = masks.attr("ndim");
    if (ndim.equal(py::int_(2))) return global("np").attr("expand_dims")(masks, "axis"_a = 0);
    // Squeezing only axis 1 keeps the leading axis even for a single box, and NumPy raises if axis
    // 1 holds more than one mask.
    if (ndim.equal(py::int_(4))) return global("np").attr("squeeze")(masks, "axis"_a = 1);
    return masks;
}

// Accepts the prediction only if overlaps are low, there is one mask per prompted track, and each
// mask is large enough.
bool masks_pass(const py::object& masks, py::ssize_t n_track, py::handle min_area) {
    const py::dict masks_dict = masks_by_position(masks);
    const py::dict masks_areas = pixel_counts(masks_dict);
    const py::ssize_t n_masks = py::len(masks_dict);
    py::object intersections_df = global("intersection_between_masks")(masks_dict, masks_areas);

    py::object at_most = compared(global("np").attr("asarray")(intersections_df), py::int_(kMaxCoveragePercent), Py_LE);
    if (!truthy(at_most.attr("all")())) return false;
    if (n_masks != n_track) return false;
    // An area equal to `min_area` passes here, while the check on the previous clip's frame needs
    // a strictly larger one.
    for (py::handle area : masks_areas.attr("values")())
        if (!(area >= min_area)) return false;
    return true;
}

// Keeps the five slots of a successful result so callers can unpack either; the final True marks
// failure.
py::object failure() { return py::make_tuple(py::none(), py::none(), py::none(), py::none(), true); }

// Arguments are read by position, so these indices must stay in step with the parameter order in
// `matcher_spec`.
py::object matcher(const Args& a) {
    py::handle laste_frame = a[0], frame_names = a[1], ann_frame_idx = a[2], image_predictor = a[3];
    py::handle min_area = a[5], max_attempts = a[6], display_func = a[7];
    py::object remove_stack_box = a[4].is_none() ? py::list() : py::reinterpret_borrow<py::object>(a[4]);

    py::object found = global("find_best_laste_frame")(laste_frame.attr("copy")(), "min_area"_a = min_area,
                                                       "max_attempts"_a = max_attempts,
                                                       "remove_stack_obs"_a = remove_stack_box);
    const auto best_and_flag = unpack(found, 2);
    const py::object& best_laste_frame = best_and_flag[0];
    const py::object& no_best_laste_frame = best_and_flag[1];
    py::list keep_box = kept_boxes(remove_stack_box);
    // Must come before the record is indexed, because the search returns None in its place when it
    // sets this flag.
    if (truthy(no_best_laste_frame)) {
        vexo::print("Issue is from the laste frame, not enough masks found.");
        return failure();
    }

    py::object best_masks_dict = best_laste_frame["masks_dict"];
    py::object last_boxes = global("sv").attr("mask_to_xyxy")(stacked_masks(best_masks_dict));
    // Counts the masks left in the chosen frame, not `kTracks`: ten boxes with two removed must
    // give eight predicted masks.
    const py::ssize_t n_track = py::len(best_masks_dict.attr("keys")());

    py::object image = global("Image").attr("open")(frame_names[ann_frame_idx]);
    // Converting to RGB gives three channels even for grey or palette images, and the predictor
    // needs its image set before it is prompted.
    image_predictor.attr("set_image")(global("np").attr("array")(image.attr("convert")("RGB")));
    py::object prediction = image_predictor.attr("predict")("point_coords"_a = py::none(), "point_labels"_a = py::none(),
                                                            "box"_a = last_boxes, "multimask_output"_a = false);
    py::object masks = one_mask_per_box(unpack(prediction, 3)[0]);
    py::list objects;
    // One label per predicted mask, so `objects` and `masks` have equal length.
    for (py::ssize_t i = 0, n = py::len(masks); i < n; ++i) objects.append("pig");

    const bool success = masks_pass(masks, n_track, min_area);
    // Runs after the verdict but before it is acted on, so rejected predictions are displayed too;
    // drawing gets a copy of the image.
    if (!display_func.is_none())
        display_func(global("img_bbx_drawing")(image.attr("copy")(), best_masks_dict));

    if (success) {
        vexo::print(cat("ann_frame_idx [", ann_frame_idx, "] works for mask finding!!!"));
        return py::make_tuple(masks, objects, keep_box, best_laste_frame, no_best_laste_frame);
    }
    // A previous frame was found here, yet the result still ends in True, so callers cannot tell
    // the two failures apart by the flag.
    vexo::print(cat("ann_frame_idx [", ann_frame_idx, "] cannot work..\n"));
    return failure();
}

}  // namespace

const FunctionSpec matcher_spec{
    "matcher",
    R"(laste_frame, frame_names, ann_frame_idx=0, image_predictor=None, remove_stack_box=None, min_area=10,
       max_attempts=10, display_func=None)",
    R"(Predict masks for the first frame in a new video using bounding boxes from the last frame.

    Args:
        laste_frame: the previous clip's annotations, frame position -> frame record.
        frame_names: the new clip's frame image paths.
        ann_frame_idx: position in frame_names of the frame to seed.
        image_predictor: the image predictor prompted with the previous frame's boxes.
        remove_stack_box: box IDs of stacked objects to drop; None drops none.
        min_area: smallest mask area in pixels, for the previous frame and the new masks.
        max_attempts: how many frames to look back from the end of the previous clip.
        display_func: optional callable shown the previous frame's masks over the new frame.

    Returns:
        (masks, OBJECTS, keep_box, best_laste_frame, no_best_laste_frame), or
        (None, None, None, None, True) when no previous frame or no good masks were found.)",
    matcher,
};

}  // namespace vexo
