// Loading a tracked clip: its frame annotation files in frame order, each
// rasterised into masks with their areas and, for a whole clip, their
// intersection table.
#include <algorithm>
#include <utility>
#include <vector>

#include "annotations/annotation_file.h"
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
        valid.emplace_back(steal(PyNumber_Long(match.attr("group")(1).ptr())), py::reinterpret_borrow<py::object>(name));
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
        py::object image = global("cv2").attr("imread")(image_path);
        const auto shape = unpack(image.attr("shape"), 3);
        return {shape[0], shape[1]};
    } catch (...) {
        rethrow_with_note(cat("frame image: ", image_path, " (named by frame annotation file: ", first_path, ")"));
    }
}

// The number after the last "output_pp_" of the path, up to the first "." after it.
py::object frame_number(py::handle path) {
    py::object tail = steal(PySequence_GetItem(path.attr("split")("output_pp_").ptr(), -1));
    py::object number_text = steal(PySequence_GetItem(tail.attr("split")(".").ptr(), 0));
    return steal(PyNumber_Long(number_text.ptr()));
}

// "Box<k>" -> mask, pairing the keys and masks in order; a repeated key keeps
// its first position and takes the later mask.
py::dict keyed_masks(py::handle boxkeys, py::handle masks) {
    py::dict masks_dict;
    for (py::handle pair : builtins().zip(boxkeys, masks)) {
        masks_dict[cat("Box", PyTuple_GET_ITEM(pair.ptr(), 0))] = PyTuple_GET_ITEM(pair.ptr(), 1);
    }
    return masks_dict;
}

py::dict mask_areas(const py::dict& masks_dict) {
    py::dict areas;
    for (auto [key, mask] : masks_dict) areas[key] = steal(PyNumber_Long(count_nonzero(mask).ptr()));
    return areas;
}

// One frame's record: frame_index, masks_dict, mask_areas, json_path, image_path.
py::dict frame_record(py::handle path, const std::pair<py::object, py::object>& size) {
    py::object result = global("process_json_and_generate_masks")(path, size.first, size.second);
    const auto parts = unpack(result, 3);  // image path, masks, box keys
    py::dict masks_dict = keyed_masks(parts[2], parts[1]);
    py::object frame_index = frame_number(path);
    py::dict record;
    record["frame_index"] = frame_index;
    record["masks_dict"] = masks_dict;
    record["mask_areas"] = mask_areas(masks_dict);
    record["json_path"] = path;
    record["image_path"] = parts[0];
    return record;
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
        for (std::size_t p = 0; p < paths.size(); ++p) clip[py::int_(p)] = frame_record(paths[p], size);
        return py::make_tuple(clip, clip);
    }
    if (compare(ixx, py::int_(0), Py_GT)) {
        if (!compare(ixx, py::int_(paths.size()), Py_LT)) return py::make_tuple(py::dict(), py::dict());
        py::dict clip;
        clip[ixx] = frame_record(py::object(paths[ixx]), size);
        return py::make_tuple(clip, clip);
    }
    py::dict clip;
    py::dict record;
    for (std::size_t p = 0; p < paths.size(); ++p) {
        record = frame_record(paths[p], size);
        record["intersections_df"] = global("intersection_between_masks")(record["masks_dict"], record["mask_areas"]);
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
