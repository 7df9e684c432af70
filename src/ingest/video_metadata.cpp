// VideoMetadata: the settings of the recording catalogue, the catalogue table
// of a day-time window, and the sorted listing of a folder tree.
#include "ingest/host_ops.h"

namespace vexo {
namespace {


// DataFrame() pairs these names with the row tuples of catalogue_rows by position, so the two
// orders must change together. The filters further down look columns up by these exact names.
const char* const kColumns[] = {"Camera Number", "Date", "Time", "File Path", "Video Name"};

// The joined paths of the ".mp4" entries of every existing subfolder, in
// sub_dirs order and, inside a subfolder, in directory-listing order.
py::list recording_paths(py::handle base_dir, py::handle sub_dirs) {
    py::object os_path = global("os").attr("path");
    py::object listdir = global("os").attr("listdir");
    py::list paths;
    for (py::handle sub_dir : sub_dirs) {
        py::object folder = os_path.attr("join")(base_dir, sub_dir);
        // A subfolder that does not exist is skipped, since os.listdir would raise for it.
        if (!truthy(os_path.attr("exists")(folder))) continue;
        for (py::handle name : listdir(folder)) {
            // The test is case-sensitive, so "a.MP4" is left out.
            if (truthy(name.attr("endswith")(".mp4"))) paths.append(os_path.attr("join")(folder, name));
        }
    }
    return paths;
}

// "HHMMSS" as "HH:MM:SS".
py::object clock_text(py::handle digits) {
    // "063015" becomes "06:30:15". The fixed width matters to the window filter, because
    // zero-padded text sorts in the same order as the times it shows.
    return cat(sliced(digits, std::nullopt, 2), ":", sliced(digits, 2, 4), ":", sliced(digits, 4, 6));
}

// One catalogue row per path whose file name matches the pattern at its start.
py::list catalogue_rows(const py::list& paths, py::handle pattern) {
    py::object basename = global("os").attr("path").attr("basename");
    py::object match = global("re").attr("match");
    py::list rows;
    for (py::handle path : paths) {
        py::object file_name = basename(path);
        // Cuts the last four characters, which recording_paths has already checked to be ".mp4".
        py::object video_name = sliced(file_name, std::nullopt, -4);
        py::object found = match(pattern, file_name);
        if (found.is_none()) continue;
        py::object group = found.attr("group");
        // With the default pattern, "Camera2_1_12345678063015.mp4" gives camera "2", date
        // "12345678" and time "06:30:15"; group 2 is not used. A custom pattern needs at least
        // four groups, or group() raises IndexError.
        rows.append(py::make_tuple(group(1), group(3), clock_text(group(4)), path, video_name));
    }
    return rows;
}

py::object rows_where(py::handle table, py::handle keep) {
    return table[keep];
}

// The order of the filters decides the result: window, then sampling, then camera, then top_n.
// Sampling counts the rows of all cameras together, so choosing one camera afterwards does not
// yield every n-th recording of that camera.
py::object get_filtered_video_dataframe(const Args& a) {
    py::handle self = a[0];
    py::list paths = recording_paths(self.attr("base_dir"), self.attr("sub_dirs"));
    py::list rows = catalogue_rows(paths, self.attr("match_pattern"));
    py::list columns;
    for (const char* column : kColumns) columns.append(column);
    py::object table = global("pd").attr("DataFrame")(rows, "columns"_a = columns);

    // Both comparisons are strict and work on text: a recording at exactly filter_start or
    // filter_end is dropped.
    py::object time = table["Time"];
    py::object in_window = compared(time, self.attr("filter_start"), Py_GT) &
                           compared(time, self.attr("filter_end"), Py_LT);
    table = rows_where(table, in_window);

    // A step of None or 0 turns sampling off; 3 keeps the rows at positions 0, 3, 6 and so on of
    // the window.
    py::object step = self.attr("sample_step");
    if (truthy(step)) table = sliced(table.attr("iloc"), py::none(), py::none(), step);

    // The column holds text captured from the file name, so the setting has to be text too: "2"
    // matches, the integer 2 does not.
    py::object camera = self.attr("camera_number");
    if (!camera.is_none()) table = rows_where(table, compared(table["Camera Number"], camera, Py_EQ));

    // Values below 1, such as the default -1, keep all rows.
    py::object top_n = self.attr("top_n");
    if (!(top_n < py::int_(1))) table = sliced(table.attr("iloc"), py::none(), top_n);

    vexo::print(table["File Path"].attr("tolist")());
    return table;
}

// ---- list_all_files ----------------------------------------------------------

py::object list_all_files(const Args& a) {
    py::handle directory = a[0], ext = a[1];
    py::object join = global("os").attr("path").attr("join");
    py::list files;
    // os.walk ignores listing errors by default, so a missing directory gives an empty list
    // instead of an exception.
    for (py::handle entry : global("os").attr("walk")(directory)) {
        const auto parts = unpack(entry, 3);
        const py::object &root = parts[0], &sub_folders = parts[1], &file_names = parts[2];
        // The walk enters the subfolders in the order this list holds when control returns to it.
        sub_folders.attr("sort")();
        file_names.attr("sort")();
        for (py::handle name : file_names) {
            // With ext None every file is taken; a tuple of suffixes also works, as str.endswith
            // accepts one.
            if (ext.is_none() || truthy(name.attr("endswith")(ext))) files.append(join(root, name));
        }
    }
    return files;
}

const FunctionSpec get_filtered_video_dataframe_spec{
    "VideoMetadata.get_filtered_video_dataframe",
    "self",
    R"(Collect and filter MP4 video metadata from specified directories.

Returns:
    pandas.DataFrame: one row per kept recording, with the columns "Camera Number",
    "Date", "Time", "File Path" and "Video Name"; row labels are the rows' positions
    before filtering.
)",
    get_filtered_video_dataframe,
};

const FunctionSpec* const video_metadata_methods[] = {&get_filtered_video_dataframe_spec, nullptr};

}  // namespace

const ClassSpec VideoMetadata_class{
    "VideoMetadata",
    ClassKind::DataClass,
    R"(base_dir: str, sub_dirs: list, filter_start: str = "06:00:00", filter_end: str = "17:00:00",
       sample_step: int = 3, top_n: int = -1,
       match_pattern: str = r"Camera(\d+)_(\d+)_([\d]{8})([\d]{6})\.mp4", camera_number: str = None)",
    video_metadata_methods,
};

const FunctionSpec list_all_files_spec{
    "list_all_files",
    "directory, ext=None",
    nullptr,
    list_all_files,
};

}  // namespace vexo
