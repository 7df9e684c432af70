// Loading a tracked clip: its frame annotation files in frame order, each
// rasterised into masks with their areas and, for a whole clip, their
// intersection table.
//
// With the module's own rasteriser, each mask's pixels are known to lie within
// its polygons' vertex rectangle, so areas and intersections are counted there
// only instead of scanning whole frames.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "annotations/annotation_file.h"
#include "annotations/frame_masks.h"
#include "masks/mask_intersection.h"
#include "module/arrays.h"

namespace vexo {
namespace {

using NumberedFile = std::pair<py::object, py::object>;  // (frame number, file name)

// Names ending in ".json" whose stem ends in "_<digits>", stably ordered by that number.
std::vector<NumberedFile> numbered_json_files(py::handle filenames) {
    py::object os_path = global("os").attr("path");
    py::object re = global("re");
    std::vector<NumberedFile> valid;
    for (py::handle name : filenames) {
        if (!truthy(name.attr("endswith")(".json"))) continue;
        py::object stem = os_path.attr("splitext")(name)[py::int_(0)];
        py::object match = re.attr("search")(R"(_(\d+)$)", stem);
        if (match.is_none()) continue;
        valid.emplace_back(int_of(match.attr("group")(1)), py::reinterpret_borrow<py::object>(name));
    }
    std::stable_sort(valid.begin(), valid.end(),
                     [](const NumberedFile& a, const NumberedFile& b) { return compare(a.first, b.first, Py_LT); });
    return valid;
}

// Every frame annotation file under `root`: each folder's files by frame
// number, the folder itself before its subfolders, subfolders in sorted order.
py::list annotation_files(py::handle root) {
    py::list paths;
    for (py::handle entry : global("os").attr("walk")(root)) {
        const auto visited = unpack(entry, 3);  // folder path, subfolder names, file names
        visited[1].attr("sort")();
        for (const auto& file : numbered_json_files(visited[2]))
            paths.append(global("os").attr("path").attr("join")(visited[0], file.second));
    }
    return paths;
}

// (height, width) of the image named by the first annotation file.
std::pair<py::object, py::object> clip_frame_size(py::handle first_path) {
    py::object data = load_annotation_json(first_path);
    py::object image_path = naming_file(first_path, [&] { return py::object(data["image_path"]); });
    try {
        check_opencv_path(image_path);
        py::object image = global("cv2").attr("imread")(image_path);
        const auto shape = unpack(image.attr("shape"), 3);
        return {shape[0], shape[1]};
    } catch (...) {
        rethrow_with_note(cat("frame image: ", image_path, " (named by frame annotation file: ", first_path, ")"));
    }
}

// The number after the last "output_pp_" of the path, up to the first "." after it.
py::object frame_number(py::handle path) {
    py::object tail = item(path.attr("split")("output_pp_"), -1);
    return int_of(item(tail.attr("split")("."), 0));
}

// One loaded frame: its record and, when the module's own rasteriser made the
// masks, where each mask's pixels can lie (in "masks_dict" order).
struct LoadedFrame {
    py::dict record;
    std::optional<MaskReach> reach;
};

// "Box<k>" -> mask, pairing the keys and masks in order; a repeated key keeps
// its first position and takes the later mask (and its reach).
py::dict keyed_masks(py::handle boxkeys, py::handle masks, std::vector<std::optional<kernels::Bounds>>& reach) {
    py::dict masks_dict;
    std::vector<py::object> keys;
    std::vector<std::optional<kernels::Bounds>> keyed_reach;
    std::size_t position = 0;
    for (py::handle pair : builtins().zip(boxkeys, masks)) {
        const auto key_and_mask = py::reinterpret_borrow<py::tuple>(pair);
        py::str key = cat("Box", key_and_mask[0]);
        masks_dict[key] = key_and_mask[1];
        const auto known = position < reach.size() ? reach[position] : std::nullopt;
        const auto same = std::find_if(keys.begin(), keys.end(), [&](const py::object& k) { return k.equal(key); });
        if (same == keys.end()) {
            keys.push_back(key);
            keyed_reach.push_back(known);
        } else {
            keyed_reach[static_cast<std::size_t>(same - keys.begin())] = known;
        }
        ++position;
    }
    reach = std::move(keyed_reach);
    return masks_dict;
}

// Pixel count of a mask as a host int, counted only where its pixels can lie when that is known.
py::object mask_area(py::handle mask, const std::optional<kernels::Bounds>& reach) {
    if (reach) {
        if (auto buffer = MaskBuffer::of(mask)) return py::int_(kernels::nonzero_count(buffer->view(), *reach));
    }
    return pixel_count(mask);
}

// One frame's record: frame_index, masks_dict, mask_areas, json_path, image_path.
LoadedFrame load_frame(py::handle path, const std::pair<py::object, py::object>& size) {
    py::object loader = global("process_json_and_generate_masks");
    py::object image_path, masks, boxkeys;
    std::vector<std::optional<kernels::Bounds>> reach;
    if (is_own_function(loader, process_json_and_generate_masks_spec)) {
        // Called directly for the pixel reach; a failure still shows the loader's own traceback entry.
        FrameMasks frame = nested(process_json_and_generate_masks_spec.qualname,
                                  [&] { return rasterise_frame(path, size.first, size.second); });
        image_path = frame.image_path;
        masks = frame.masks;
        boxkeys = frame.boxkeys;
        reach = std::move(frame.reach);
    } else {
        auto parts = unpack(loader(path, size.first, size.second), 3);
        image_path = parts[0];
        masks = parts[1];
        boxkeys = parts[2];
    }
    py::dict masks_dict = keyed_masks(boxkeys, masks, reach);
    py::object frame_index = frame_number(path);
    py::dict areas;
    std::size_t position = 0;
    for (auto [key, mask] : masks_dict) areas[key] = mask_area(mask, reach[position++]);

    LoadedFrame frame;
    frame.record["frame_index"] = frame_index;
    frame.record["masks_dict"] = masks_dict;
    frame.record["mask_areas"] = areas;
    frame.record["json_path"] = path;
    frame.record["image_path"] = image_path;
    if (std::all_of(reach.begin(), reach.end(), [](const auto& r) { return r.has_value(); })) {
        frame.reach.emplace();
        for (const auto& r : reach) frame.reach->push_back(*r);
    }
    return frame;
}

py::object intersections_of(const LoadedFrame& frame) {
    py::object table_function = global("intersection_between_masks");
    py::object masks_dict = frame.record["masks_dict"], areas = frame.record["mask_areas"];
    if (frame.reach && is_own_function(table_function, intersection_between_masks_spec))
        return nested(intersection_between_masks_spec.qualname,
                      [&] { return intersection_table(masks_dict, areas, &*frame.reach); });
    return table_function(masks_dict, areas);
}

py::object get_vexo_annotation_data(const Args& a) {
    py::handle last_or_not = a[1], ixx = a[2], save_dir_base = a[3];
    py::list paths = annotation_files(save_dir_base);
    if (paths.empty()) {
        vexo::print(cat("No JSON files found in ", save_dir_base, ". Please check the directory and try again."));
        return py::make_tuple(py::none(), py::none());
    }
    const auto size = clip_frame_size(paths[0]);

    if (truthy(last_or_not)) {
        py::dict clip;
        for (std::size_t p = 0; p < paths.size(); ++p) clip[py::int_(p)] = load_frame(paths[p], size).record;
        return py::make_tuple(clip, clip);
    }
    if (compare(ixx, py::int_(0), Py_GT)) {
        if (!compare(ixx, py::int_(paths.size()), Py_LT)) return py::make_tuple(py::dict(), py::dict());
        py::dict clip;
        clip[ixx] = load_frame(py::object(paths[ixx]), size).record;
        return py::make_tuple(clip, clip);
    }
    py::dict clip;
    py::dict record;
    for (std::size_t p = 0; p < paths.size(); ++p) {
        const LoadedFrame frame = load_frame(paths[p], size);
        record = frame.record;
        record["intersections_df"] = intersections_of(frame);
        clip[py::int_(p)] = record;
    }
    return py::make_tuple(record, clip);
}

}  // namespace

const FunctionSpec get_vexo_annotation_data_spec{
    "get_vexo_annotation_data",
    R"(video_dir, last_or_not=False, ixx=0, save_dir_base=r"D:\ToBeLabeled_20pigs\VEXO2_output_2hr")",
    "Process the video directory and return the last frame data.\n"
    "\n"
    "Args:\n"
    "    video_dir: accepted and not used.\n"
    "    last_or_not: when true, load every frame without intersection tables.\n"
    "    ixx: when greater than 0, load only the file at this position.\n"
    "    save_dir_base: folder holding the clip's frame annotation files.\n"
    "\n"
    "Returns:\n"
    "    (last_frame, vexo_annotation_data): the last frame's record and the\n"
    "    records by position in the clip, or (None, None) when no file is found.",
    get_vexo_annotation_data,
};

}  // namespace vexo
