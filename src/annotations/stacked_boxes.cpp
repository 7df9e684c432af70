// Objects whose mask stayed a sliver in many late frames of a clip: pigs
// stacked on one another, whose tracks should not seed the next clip.
#include "module/runtime.h"

namespace vexo {
namespace {

// Works in two passes: the first lists a box ID once for each late frame in which its mask is
// small, the second counts the repeats. A box absent from a frame's mask_areas adds nothing for
// that frame, and an empty clip gives an empty list.
py::object find_boxes_with_small_area_from_last_video(const Args& a) {
    py::handle laste_frame = a[0], min_frame_id = a[1], area_threshold = a[2], min_count = a[3];

    py::list box_with_small_area;
    for (py::handle item : py::iter(laste_frame.attr("items")())) {
        const auto frame = unpack(item, 2);
        // The bound is exclusive: with the default 500, position 500 is skipped and 501 is the
        // first that can count.
        if (!(frame[0] > min_frame_id)) continue;
        for (py::handle box : py::iter(frame[1]["mask_areas"].attr("items")())) {
            const auto box_and_area = unpack(box, 2);
            if (box_and_area[1] <= area_threshold) box_with_small_area.append(box_and_area[0]);
        }
    }

    py::list remove_stack_box;
    // Counter keeps its keys in order of first insertion, which is what gives the returned list
    // its order.
    py::object counts = global("Counter")(box_with_small_area);
    for (py::handle item : py::iter(counts.attr("items")())) {
        const auto box_and_count = unpack(item, 2);
        // Exclusive as well: with the default 100, a box small in exactly 100 late frames stays
        // out, one with 101 is listed.
        if (box_and_count[1] > min_count) remove_stack_box.append(box_and_count[0]);
    }
    return remove_stack_box;
}

}  // namespace

const FunctionSpec find_boxes_with_small_area_from_last_video_spec{
    "find_boxes_with_small_area_from_last_video",
    "laste_frame, min_frame_id=500, area_threshold=100, min_count=100",
    R"(Find box IDs that have mask area <= area_threshold in frames after min_frame_id,
    in more than min_count of those frames.

    Args:
        laste_frame: the loaded clip, frame position -> frame record with "mask_areas".
        min_frame_id: only frames whose position is greater than this are counted.
        area_threshold: a mask of at most this many pixels counts as small.
        min_count: a box is listed when it was small in more than this many frames.

    Returns:
        The box IDs, in the order in which each first had a small mask.)",
    find_boxes_with_small_area_from_last_video,
};

}  // namespace vexo
