// First-frame seeding: search a clip's frames for one in which the expected
// number of pigs is detected inside the pen with non-overlapping masks, and
// hand back those masks as the seed of the caller's tracking.
//
// The detector and the segmenter are the caller's objects; this file fixes
// what is passed to them and what is used of their results.
#include "module/arrays.h"
#include "module/runtime.h"

namespace vexo {
namespace {

constexpr const char* kPrompt = "pig.";
constexpr long kMinPercentInPen = 40;
constexpr double kUpperRowsShare = 0.5;  // of the frame height: boxes starting above are "upper"
constexpr long kUpperMaxArea = 1500000;  // exclusive, square pixels
constexpr long kLowerMaxArea = 4000000;
constexpr long kOverlapPercent = 8;  // masks overlapping more than this are a pair of which one goes

py::object column(py::handle boxes, int index) { return boxes[py::make_tuple(py::slice(), index)]; }

// Runs `body` inside `with manager:`; an exception leaving the body is shown to __exit__ and goes on.
template <class Body>
py::object within(py::handle manager, Body&& body) {
    manager.attr("__enter__")();
    py::object exit = manager.attr("__exit__");
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set& e) {
        auto or_none = [](const py::object& part) { return part ? part : py::none(); };
        exit(or_none(e.type()), or_none(e.value()), or_none(e.trace()));
        throw;
    }
    exit(py::none(), py::none(), py::none());
    return result;
}

// The detector's post-processed result for one frame.
py::object detect(py::handle processor, py::handle grounding_model, py::handle device, py::handle image,
                  py::handle gdino_thr) {
    py::object inputs = processor("images"_a = image, "text"_a = kPrompt, "return_tensors"_a = "pt").attr("to")(device);
    py::object outputs =
        within(global("torch").attr("no_grad")(), [&] { return call_with_keywords(grounding_model, inputs); });
    py::object post_process = processor.attr("post_process_grounded_object_detection");
    py::list target_sizes;
    target_sizes.append(image.attr("size")[py::slice(std::nullopt, std::nullopt, -1)]);
    return post_process(outputs, inputs.attr("input_ids"), "text_threshold"_a = gdino_thr,
                        "target_sizes"_a = target_sizes);
}

// Boxes, scores and labels of one frame, reduced together.
struct Detections {
    py::object boxes, scores, labels;

    void keep(py::handle selection) {
        boxes = boxes[selection];
        scores = scores[selection];
        labels = labels[selection];
    }
};

// Boxes that start in the upper half of the frame must be smaller than those in the lower half.
py::object plausible_size(py::handle np, py::handle boxes, py::handle image_height) {
    py::object areas = (column(boxes, 2) - column(boxes, 0)) * (column(boxes, 3) - column(boxes, 1));
    py::object split_row = py::float_(kUpperRowsShare) * image_height;
    return np.attr("where")(compared(column(boxes, 1), split_row, Py_LT),
                            compared(areas, py::int_(kUpperMaxArea), Py_LT),
                            compared(areas, py::int_(kLowerMaxArea), Py_LT));
}

py::object box_number(py::handle key) { return py::int_(key.attr("replace")("Box", "")); }

// Of every pair overlapping by more than the limit (in table order) the lower-scored
// detection goes; with equal scores the row's. Positions in the order first removed.
py::list overlapping_positions(py::handle np, py::handle intersections_df, py::handle scores) {
    const py::list rows = list_of(intersections_df.attr("index")), cols = list_of(intersections_df.attr("columns"));
    py::object over = compared(intersections_df.attr("to_numpy")(), py::int_(kOverlapPercent), Py_GT);
    py::list removed;
    for (py::handle cell : np.attr("argwhere")(over)) {
        py::object row_ix = box_number(rows[py::int_(cell[py::int_(0)])]);
        py::object col_ix = box_number(cols[py::int_(cell[py::int_(1)])]);
        py::object dropped = compare(scores[row_ix], scores[col_ix], Py_GT) ? col_ix : row_ix;
        if (!contains(removed, dropped)) removed.append(dropped);
    }
    return removed;
}

// The verdict on a tried frame that was not accepted, and the closing remark when it was the clip's last.
void report_rejected(py::handle ann_frame_idx, const py::int_& kept, py::handle close_set_num, py::handle last_index) {
    const char* verdict = compare(kept, close_set_num, Py_GT) ? "] cannot work, too many bbx found..\n"
                                                              : "] cannot work, too few bbx found..\n";
    vexo::print(cat("ann_frame_idx [", ann_frame_idx, verdict));
    if (compare(ann_frame_idx, last_index, Py_EQ))
        vexo::print(cat("No frame can work for ", close_set_num, " bbx, potential all stacking \n"));
}

py::object initializer(const Args& a) {
    py::handle video_dir = a[0], frame_names = a[1], processor = a[2], grounding_model = a[3], device = a[4],
               image_predictor = a[5], start_index = a[6], step = a[7], gdino_thr = a[8], close_set_num = a[9],
               custom_pen_json_path = a[10];

    py::object pen_json_path = global("get_pen_json_path")(video_dir, custom_pen_json_path);
    vexo::print(cat("Using pen JSON path: ", pen_json_path));
    const py::int_ last_index(static_cast<Py_ssize_t>(py::len(frame_names)) - 1);

    for (py::handle index : global("range")(start_index, py::len(frame_names), step)) {
        py::object ann_frame_idx = py::reinterpret_borrow<py::object>(index);
        py::object img_path = frame_names[ann_frame_idx];
        py::object image = global("Image").attr("open")(img_path);

        py::object gdino_results = detect(processor, grounding_model, device, image, gdino_thr);
        const auto found = unpack(global("process_gdino_results")(gdino_results), 3);
        Detections detections{found[0], found[1], found[2]};
        if (py::len(detections.boxes) == 0) {
            vexo::print(cat("No boxes found in frame ", ann_frame_idx, ". Skipping to next frame."));
            continue;
        }

        py::object np = global("np");
        py::object pen_polygon_points = global("draw_pen")(img_path, pen_json_path, "drawout"_a = false);
        const auto in_pen = unpack(
            global("calculate_pen_intersection_ratio")(pen_polygon_points, detections.boxes, kMinPercentInPen), 2);
        detections.keep(in_pen[1]);
        detections.keep(plausible_size(np, detections.boxes, image.attr("size")[py::int_(1)]));

        // Segmenters refuse an empty prompt. A frame left without boxes is reported as one keeping
        // none, without an embedding; only when no pig is expected does it go on to the segmenter.
        const py::int_ none_kept(0);
        if (py::len(detections.boxes) == 0 && !compare(none_kept, close_set_num, Py_EQ)) {
            vexo::print(cat("Boxes will be kept: ", np.attr("arange")(0), ", totally ", none_kept, " keys"));
            report_rejected(ann_frame_idx, none_kept, close_set_num, last_index);
            continue;
        }

        image_predictor.attr("set_image")(np.attr("array")(image.attr("convert")("RGB")));
        const auto predicted = unpack(image_predictor.attr("predict")("point_coords"_a = py::none(),
                                                                       "point_labels"_a = py::none(),
                                                                       "box"_a = detections.boxes,
                                                                       "multimask_output"_a = false),
                                      3);
        py::object masks = predicted[0];
        // One mask per box: N x 1 x H x W is squeezed; N x H x W is already that form.
        if (compare(masks.attr("ndim"), py::int_(4), Py_EQ)) masks = masks.attr("squeeze")(1);

        const py::dict masks_dict = masks_by_position(masks);
        py::object intersections_df = global("intersection_between_masks")(masks_dict, pixel_counts(masks_dict));
        py::list removed_ixs = overlapping_positions(np, intersections_df, detections.scores);

        py::object positions = np.attr("arange")(py::len(masks_dict));
        py::object boxkeys = positions[np.attr("isin")(positions, removed_ixs, "invert"_a = true)];
        const auto kept = py::len(boxkeys);
        vexo::print(cat("Boxes will be kept: ", boxkeys, ", totally ", kept, " keys"));

        detections.keep(boxkeys);
        masks = masks[boxkeys];

        const py::int_ count(kept);
        if (compare(count, close_set_num, Py_EQ)) {
            vexo::print(cat("ann_frame_idx [", ann_frame_idx, "] works!!!"));
            vexo::print(detections.scores);
            py::object annotated_frame = global("img_bbx_drawing")(image.attr("copy")(), masks_by_position(masks));
            return py::make_tuple(masks, detections.labels, ann_frame_idx, annotated_frame);
        }
        report_rejected(ann_frame_idx, count, close_set_num, last_index);
    }
    return py::make_tuple(py::none(), py::none(), py::none(), py::none());
}

}  // namespace

const FunctionSpec initializer_spec{
    "initializer",
    R"(video_dir, frame_names, processor, grounding_model, device, image_predictor, start_index=0, step=10,
       gdino_thr=0.25, close_set_num=10, custom_pen_json_path=None)",
    "Function to process frames and perform object detection, filtering, and visualization.\n"
    "\n"
    "Args:\n"
    "    video_dir: backslash-separated path of the clip's frame folder; names the camera's pen file.\n"
    "    frame_names: the clip's frame image paths, in frame order.\n"
    "    processor: the detector's processor (inputs and post-processing).\n"
    "    grounding_model: the detector model.\n"
    "    device: where the processor's inputs are moved.\n"
    "    image_predictor: the box-prompted image segmenter.\n"
    "    start_index: first frame index tried.\n"
    "    step: distance between tried frame indices.\n"
    "    gdino_thr: text threshold of the detector's post-processing.\n"
    "    close_set_num: number of pigs the accepted frame must hold.\n"
    "    custom_pen_json_path: pen file used instead of the camera's.\n"
    "\n"
    "Returns:\n"
    "    (masks, labels, frame index, annotated frame) of the first accepted frame,\n"
    "    or (None, None, None, None) when no tried frame qualifies.",
    initializer,
};

}  // namespace vexo
