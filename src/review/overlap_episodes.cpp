// Overlap episodes: runs of consecutive frames in which tracked objects
// overlap heavily, and the object most likely to have swapped identity at the
// start of such a run, found by comparing masks, boxes and appearance across it.
//
// Each window frame is compared through two float32 stacks of the objects'
// masks. For plain stacks the mask IoU and the boxes come from one pass per
// layer (its rectangle and pixel count) and a count of shared pixels inside
// the overlap of two rectangles, instead of frame-sized logical arrays.
#include <optional>
#include <vector>

#include "kernels/masks.h"
#include "masks/mask_stats.h"
#include "metrics/appearance.h"
#include "module/arrays.h"
#include "module/runtime.h"

namespace vexo {
namespace {

constexpr long kWindow = 5;              // frames compared next to the test frame
constexpr long kSeveralPairsExtra = 2;   // longer runs needed when several pairs overlap
constexpr double kIouEpsilon = 0.000001;
constexpr double kMismatchWeight = 1.0;  // appearance, mask and box alike

// container[index], an int key as the host passes it (a mapping sees the int itself).
py::object at(py::handle container, long index) { return container[py::int_(index)]; }

// ---- find_continuous_frames -------------------------------------------------

// Sorted frame numbers split into runs: a run ends wherever position − value
// changes, so a repeated number also ends one ([5, 5, 6] -> [5], [5, 6]).
std::vector<py::list> consecutive_runs(const py::list& frames) {
    std::vector<py::list> runs;
    py::object run_key;
    for (std::size_t position = 0; position < frames.size(); ++position) {
        py::object value = frames[position];
        py::object key = py::int_(position) - value;
        if (runs.empty() || !compare(run_key, key, Py_EQ)) {
            runs.emplace_back();
            run_key = key;
        }
        runs.back().append(value);
    }
    return runs;
}

py::object find_continuous_frames(const Args& a) {
    py::handle frames_df = a[0], group_by = a[1], n_consecutive = a[2];
    py::dict result;
    for (py::handle group : frames_df.attr("groupby")(group_by)) {
        const auto box_and_rows = unpack(group, 2);
        const py::list frames = builtins().sorted(box_and_rows[1]["Frame ID"]);
        for (const auto& run : consecutive_runs(frames)) {
            if (!compare(py::int_(run.size()), n_consecutive, Py_GE)) continue;
            const py::object& box_id = box_and_rows[0];
            if (!contains(result, box_id)) result[box_id] = py::list();
            result[box_id].attr("append")(run);
        }
    }
    return result;
}

// ---- process_overlap_frames: episodes and the test frame ---------------------

struct EpisodeStarts {
    py::dict first_single, first_multiple;
    bool reverse_track = false;
};

// An episode boundary as a frame number, or None for the missing-value marker.
py::object frame_or_none(py::handle value) {
    if (truthy(global("pd").attr("isna")(value))) return py::none();
    return int_of(value);
}

// For every episode: the first frame where its rows are alone and the first
// where several pairs overlap (the last ones when the episode starts at frame 0).
EpisodeStarts episode_starts(py::handle table, py::handle con_frames_dict) {
    EpisodeStarts starts;
    for (py::handle entry : list_of(con_frames_dict.attr("items")())) {
        const auto pair_and_runs = unpack(entry, 2);
        const py::object& pair = pair_and_runs[0];
        py::list flattened;
        for (py::handle run : pair_and_runs[1])
            for (py::handle frame : run) flattened.append(frame);
        py::object rows = table[table["Frame ID"].attr("isin")(flattened)];
        py::object counts = rows.attr("groupby")("Frame ID").attr("size")();
        auto frame_where = [&](int op, const char* end) {
            return counts[compared(counts, py::int_(1), op)].attr("index").attr(end)();
        };
        py::object single = frame_where(Py_EQ, "min"), multiple = frame_where(Py_GT, "min");
        if (compare(single, py::int_(0), Py_EQ) || compare(multiple, py::int_(0), Py_EQ)) {
            single = frame_where(Py_EQ, "max");
            multiple = frame_where(Py_GT, "max");
            starts.reverse_track = true;
        } else {
            starts.reverse_track = false;
        }
        vexo::print(cat("Box Pair: ", pair));
        vexo::print(cat("First frame with a single boxpair: ", single));
        vexo::print(cat("First frame with multiple boxpairs: ", multiple));
        vexo::print(cat("reverse_track: ", starts.reverse_track ? "True" : "False"));
        starts.first_single[pair] = frame_or_none(single);
        starts.first_multiple[pair] = frame_or_none(multiple);
    }
    return starts;
}

// Every box key named by an episode's pair, sorted as text.
py::list test_boxes_of(py::handle con_frames_dict) {
    py::set unique_boxes;
    for (py::handle pair : list_of(con_frames_dict.attr("keys")()))
        for (py::handle box : pair.attr("split")("-")) unique_boxes.add(box);
    return builtins().sorted(unique_boxes);
}

py::object smallest_start(const EpisodeStarts& starts) {
    py::list all_values;
    for (const py::dict* frames : {&starts.first_single, &starts.first_multiple})
        for (py::handle value : frames->attr("values")())
            if (!value.is_none()) all_values.append(value);
    return all_values.empty() ? py::none() : builtins().min(all_values);
}

// ---- process_overlap_frames: one window frame --------------------------------

// The test boxes' masks of one frame as a float32 stack, and its image.
struct FrameSide {
    py::object masks, image;
};

FrameSide frame_side(py::handle clip, py::handle frame, const py::list& test_boxes) {
    py::object record;
    try {
        record = clip[frame];
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_KeyError)) throw;
        rethrow_with_note(cat("frame ", frame, " is not a key of the clip's annotations: the frames must be keyed by "
                              "their positions 0 to ", static_cast<Py_ssize_t>(py::len(clip)) - 1));
    }
    py::object masks_dict = record["masks_dict"];
    py::list layers;
    for (py::handle box : test_boxes) layers.append(masks_dict[box]);
    py::object np = global("np");
    FrameSide side;
    side.masks = np.attr("array")(layers, "dtype"_a = np.attr("float32"));
    side.image = global("Image").attr("open")(record["image_path"]);
    return side;
}

// Every layer of a plain mask stack with its rectangle and pixel count.
struct LayerStats {
    std::vector<kernels::MaskView> layers;
    std::vector<masks::MaskStats> stats;
};

// nullopt when the stack needs the NumPy path (not a plain 3-D array, or a
// layer holding NaN or infinity).
std::optional<LayerStats> layer_stats(const MaskBuffer& stack) {
    if (stack.shape().size() != 3) return std::nullopt;
    const kernels::MaskView& whole = stack.view();
    const auto count = static_cast<std::size_t>(stack.shape()[0]);
    const auto height = static_cast<std::size_t>(stack.shape()[1]);
    const std::size_t layer_bytes = height * whole.cols * kernels::element_size(whole.type);
    LayerStats result;
    for (std::size_t i = 0; i < count; ++i) {
        const kernels::MaskView layer{static_cast<const char*>(whole.data) + i * layer_bytes, whole.type, height,
                                      whole.cols};
        auto stats = masks::stats_of(layer, masks::Moments::Skip);
        if (!stats) return std::nullopt;
        result.layers.push_back(layer);
        result.stats.push_back(*stats);
    }
    return result;
}

// Shared pixels over pixels set in either, per layer, as
// np.logical_and(a, b).sum() / (np.logical_or(a, b).sum() + 0.000001).
py::list mask_ious(py::handle masks_old, py::handle masks_new, std::size_t count) {
    auto old_buffer = MaskBuffer::of(masks_old), new_buffer = MaskBuffer::of(masks_new);
    if (old_buffer && new_buffer && old_buffer->matches(*new_buffer)) {
        const auto old_stats = layer_stats(*old_buffer), new_stats = layer_stats(*new_buffer);
        if (old_stats && new_stats) {
            py::list ious;
            for (std::size_t i = 0; i < old_stats->layers.size(); ++i) {
                const masks::MaskStats &old_layer = old_stats->stats[i], &new_layer = new_stats->stats[i];
                const auto region = kernels::overlap(old_layer.bounds, new_layer.bounds);
                const std::size_t both =
                    kernels::both_nonzero_count(old_stats->layers[i], new_stats->layers[i], region);
                const std::size_t either = old_layer.area + new_layer.area - both;
                ious.append(static_cast<double>(both) / (static_cast<double>(either) + kIouEpsilon));
            }
            return ious;
        }
    }
    py::object np = global("np");
    py::list ious;
    for (std::size_t i = 0; i < count; ++i) {
        py::object a = at(masks_old, static_cast<long>(i)), b = at(masks_new, static_cast<long>(i));
        py::object both = np.attr("logical_and")(a, b).attr("sum")();
        py::object either = np.attr("logical_or")(a, b).attr("sum")();
        ious.append(both / (either + py::float_(kIouEpsilon)));
    }
    return ious;
}

// sv.mask_to_xyxy(masks): (x_min, y_min, x_max, y_max) of every layer, zeros for an empty one.
py::object layer_boxes(py::handle masks) {
    py::object mask_to_xyxy = global("sv").attr("mask_to_xyxy");
    if (is_imported_mask_to_xyxy(mask_to_xyxy)) {
        if (auto buffer = MaskBuffer::of(masks)) {
            if (const auto stats = layer_stats(*buffer)) {
                const std::size_t count = stats->stats.size();
                py::object np = global("np");
                py::object int_type = py::type::of(py::int_());
                py::object boxes = np.attr("zeros")(py::make_tuple(count, 4), "dtype"_a = int_type);
                for (std::size_t i = 0; i < count; ++i) {
                    const kernels::Bounds& b = stats->stats[i].bounds;
                    if (b.empty()) continue;
                    py::tuple box = py::make_tuple(b.col_begin, b.row_begin, b.col_end - 1, b.row_end - 1);
                    boxes[py::int_(i)] = box;
                }
                return boxes;
            }
        }
    }
    return mask_to_xyxy(masks);
}

// Intersection over union of two (x_min, y_min, x_max, y_max) boxes, coordinates continuous.
py::object bb_iou(py::handle box_a, py::handle box_b) {
    return nested("process_overlap_frames.bb_iou", [&] {
        const Builtins& host = builtins();
        py::object x_a = host.max(at(box_a, 0), at(box_b, 0)), y_a = host.max(at(box_a, 1), at(box_b, 1));
        py::object x_b = host.min(at(box_a, 2), at(box_b, 2)), y_b = host.min(at(box_a, 3), at(box_b, 3));
        const py::int_ zero(0);
        py::object inter_area = host.max(zero, x_b - x_a) * host.max(zero, y_b - y_a);
        auto area = [](py::handle box) {
            return (at(box, 2) - at(box, 0)) * (at(box, 3) - at(box, 1));
        };
        py::object union_area = area(box_a) + area(box_b) - inter_area;
        return inter_area / (union_area + py::float_(kIouEpsilon));
    });
}

// w1 (1 − cosine) + w2 (1 − mask IoU) + w3 (1 − box IoU), element by element.
py::object mismatch_scores(py::handle cosine_diag, const py::list& ious_shape, const py::list& ious_bbox) {
    py::object np = global("np");
    const py::float_ weight(kMismatchWeight);
    auto term = [&](py::handle values) { return weight * (py::int_(1) - values); };
    return term(cosine_diag) + term(np.attr("array")(ious_shape)) + term(np.attr("array")(ious_bbox));
}

// The test box whose masks, box and appearance changed most between frames m and n.
py::object worst_box(py::handle clip, py::handle m, py::handle n, const py::list& test_boxes,
                     py::handle image_predictor) {
    const FrameSide old_side = frame_side(clip, m, test_boxes);
    const FrameSide new_side = frame_side(clip, n, test_boxes);
    const py::list ious_shape = mask_ious(old_side.masks, new_side.masks, test_boxes.size());

    py::object boxes_old = layer_boxes(old_side.masks), boxes_new = layer_boxes(new_side.masks);
    py::list ious_bbox;
    for (std::size_t i = 0; i < test_boxes.size(); ++i)
        ious_bbox.append(bb_iou(at(boxes_old, static_cast<long>(i)), at(boxes_new, static_cast<long>(i))));

    py::object features = global("generate_sam2_image_features");
    py::object features_old = features(old_side.image, old_side.masks, image_predictor);
    py::object features_new = features(new_side.image, new_side.masks, image_predictor);
    py::object cosine_diag = global("np").attr("diag")(cosine_score_matrix(features_new, features_old));

    py::object worst = global("np").attr("argmax")(mismatch_scores(cosine_diag, ious_shape, ious_bbox));
    return test_boxes[worst];
}

py::object process_overlap_frames(const Args& a) {
    py::handle table = a[0], clip = a[1], image_predictor = a[2], n_consecutive = a[3];

    py::object run_length = py::reinterpret_borrow<py::object>(n_consecutive);
    if (compare(table["Box Pair"].attr("nunique")(), py::int_(1), Py_GT))
        run_length = n_consecutive + py::int_(kSeveralPairsExtra);
    py::object con_frames_dict =
        global("find_continuous_frames")(table, "group_by"_a = "Box Pair", "n_consecutive"_a = run_length);
    vexo::print(con_frames_dict.attr("keys")());

    const EpisodeStarts starts = episode_starts(table, con_frames_dict);
    const py::list test_boxes = test_boxes_of(con_frames_dict);
    py::object test_frame = smallest_start(starts);

    py::object first, stop, n;
    try {
        if (starts.reverse_track) {
            first = test_frame;
            stop = test_frame + py::int_(kWindow);
            n = test_frame - py::int_(1);
        } else {
            first = test_frame - py::int_(kWindow);
            stop = test_frame;
            n = test_frame + py::int_(1);
        }
    } catch (...) {
        if (!test_frame.is_none()) throw;
        rethrow_with_note(cat("no overlap episode of ", run_length, " consecutive frames in the overlap table"));
    }

    py::list worst_boxes;
    const py::int_ zero(0);
    for (py::object m = first; compare(m, stop, Py_LT); m = m + py::int_(1)) {
        const py::int_ frames(py::len(clip));
        const bool outside = compare(n, zero, Py_LT) || compare(n, frames, Py_GE) || compare(m, zero, Py_LT) ||
                             compare(m, frames, Py_GE);
        if (outside) continue;
        worst_boxes.append(worst_box(clip, m, n, test_boxes, image_predictor));
    }

    py::object most_frequent_box;
    try {
        most_frequent_box = at(at(global("Counter")(worst_boxes).attr("most_common")(1), 0), 0);
    } catch (...) {
        if (!worst_boxes.empty()) throw;
        rethrow_with_note(cat("no frame of the window lies inside the clip (window frames ", first, " to ",
                              stop - py::int_(1), ", compared with frame ", n, "; the clip has ", py::len(clip),
                              " frames)"));
    }
    vexo::print("Most frequent box with errors:", most_frequent_box);
    return py::make_tuple(test_frame, most_frequent_box, con_frames_dict, worst_boxes);
}

}  // namespace

const FunctionSpec find_continuous_frames_spec{
    "find_continuous_frames",
    R"(frames_df, group_by="Box ID", n_consecutive=3)",
    nullptr,
    find_continuous_frames,
};

const FunctionSpec process_overlap_frames_spec{
    "process_overlap_frames",
    "overlap_frames_dataframe, vexo_annotation_data, image_predictor, n_consecutive=2",
    nullptr,
    process_overlap_frames,
};

}  // namespace vexo
