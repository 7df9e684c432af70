// The latest frame of a tracked clip that can seed the next clip: every mask
// large enough, enough masks, and no mask covered half or more by another.
#include <optional>
#include <vector>

#include "module/arrays.h"
#include "module/runtime.h"

namespace vexo {
namespace {

constexpr long kTracks = 10;           // objects per pen
constexpr long kLastClipKey = 599;     // key of the last frame of a full-length clip
constexpr long kMaxCoveragePercent = 50;

std::vector<py::object> items_of(py::handle iterable) {
    std::vector<py::object> items;
    for (py::handle item : py::iter(iterable)) items.push_back(py::reinterpret_borrow<py::object>(item));
    return items;
}

// Deletes every listed box key from every record's "masks_dict", in place.
void remove_stacked_boxes(py::handle laste_frame, const std::vector<py::object>& boxes) {
    for (py::handle record : py::iter(laste_frame.attr("values")())) {
        py::object masks_dict = record["masks_dict"];
        for (const auto& box : boxes) {
            if (contains(masks_dict, box)) delete_item(masks_dict, box);
        }
    }
}

// The pixel count of every mask after stacking them into one array. When the
// masks are plain arrays of one type and shape the stack holds the same
// elements, so the counts already taken are reused instead of copying frames.
std::vector<py::object> stacked_areas(const std::vector<py::object>& masks, const std::vector<py::object>& areas) {
    std::optional<MaskBuffer> first;
    bool plain = true;
    for (const auto& mask : masks) {
        auto buffer = MaskBuffer::of(mask);
        if (!buffer || (first && !buffer->matches(*first))) {
            plain = false;
            break;
        }
        if (!first) first.emplace(std::move(*buffer));
    }
    if (plain) return areas;

    py::list mask_list;
    for (const auto& mask : masks) mask_list.append(mask);
    py::object stacked = global("np").attr("array")(mask_list);
    std::vector<py::object> counts;
    for (py::handle mask : stacked) counts.push_back(count_nonzero(mask));
    return counts;
}

bool frame_accepted(py::handle masks_dict, py::handle min_area, long n_track) {
    py::dict areas;
    std::vector<py::object> masks, area_list;
    for (py::handle item : py::iter(masks_dict.attr("items")())) {
        const auto key_and_mask = unpack(item, 2);
        py::object area = pixel_count(key_and_mask[1]);
        areas[key_and_mask[0]] = area;
        masks.push_back(key_and_mask[1]);
        area_list.push_back(area);
    }
    py::object int_df = global("intersection_between_masks")(masks_dict, areas);
    const auto mask_areas_last = stacked_areas(masks, area_list);

    long n_valid_mask = 0;
    bool all_large = true;
    for (const auto& area : mask_areas_last) {
        if (area > py::int_(0)) ++n_valid_mask;
    }
    for (const auto& area : mask_areas_last) {
        if (!(area > min_area)) {
            all_large = false;
            break;
        }
    }
    if (!all_large || n_valid_mask < n_track) return false;
    py::object below = compared(global("np").attr("asarray")(int_df), py::int_(kMaxCoveragePercent), Py_LT);
    return truthy(below.attr("all")());
}

py::object find_best_laste_frame(const Args& a) {
    py::handle laste_frame = a[0], min_area = a[1], max_attempts = a[2];
    const auto remove_stack_obs = items_of(a[3]);

    long n_track = kTracks;
    bool any_box = false;
    for (const auto& box : remove_stack_obs) {
        if (!box.is_none()) --n_track;
        if (!any_box && truthy(box)) any_box = true;
    }
    if (any_box) remove_stacked_boxes(laste_frame, remove_stack_obs);

    py::list keys_sorted = builtins().sorted(laste_frame.attr("keys")());
    // A clip shorter than max_attempts has each of its frames examined once.
    const auto n_keys = static_cast<long>(keys_sorted.size());
    for (long attempts = 0; py::int_(attempts) < max_attempts && attempts < n_keys; ++attempts) {
        py::object key = keys_sorted[n_keys - 1 - attempts];
        py::object record = laste_frame[key];
        if (!frame_accepted(record["masks_dict"], min_area, n_track)) continue;
        if (key.not_equal(py::int_(kLastClipKey)))
            vexo::print(cat("Switched to frame key ", key, " due to small mask area in later frames."));
        return py::make_tuple(record, false);
    }
    vexo::print(cat("No valid frame found with all masks area > ", min_area, " in the last ", max_attempts,
                    " frames for ", n_track, " tracks."));
    return py::make_tuple(py::none(), true);
}

}  // namespace

const FunctionSpec find_best_laste_frame_spec{
    "find_best_laste_frame",
    "laste_frame, min_area=10, max_attempts=10, remove_stack_obs=[]",
    nullptr,
    find_best_laste_frame,
};

}  // namespace vexo
