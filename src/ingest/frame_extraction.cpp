// Frame extraction: one time window of a recording, cropped beside the orange
// marker, optionally resized, written as numbered JPEG files; and the walk of
// a catalogue table window by window.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "ingest/host_ops.h"
#include "ingest/video_processor.h"

namespace vexo {
namespace {

// The crop rules are written for full frames of 2560 x 1440 pixels; a marker
// whose right edge reaches column 2300 counts as standing at the right edge.
constexpr int kRightEdgeColumn = 2300;
constexpr int kFrameWidth = 2560;
constexpr int kFrameHeight = 1440;

struct CropBox {
    py::object x1, y1, x2, y2;

    static CropBox of(py::handle box) {
        auto v = unpack(box, 4);
        return {v[0], v[1], v[2], v[3]};
    }
    py::tuple as_tuple() const { return py::make_tuple(x1, y1, x2, y2); }
    py::str text() const { return cat("x1=", x1, ", y1=", y1, ", x2=", x2, ", y2=", y2); }
};

// The part of the frame kept beside a marker: left of it, or from just left
// of it to the right; a `left_crop` of None keeps the marker's own box.
CropBox crop_beside_marker(const CropBox& marker, py::handle left_crop) {
    const bool far_right = marker.x2 >= py::int_(kRightEdgeColumn);
    if (truthy(left_crop)) {
        return {py::int_(far_right ? 380 : 120), py::int_(0), marker.x1 - py::int_(45), py::int_(kFrameHeight)};
    }
    if (compare(left_crop, py::bool_(false), Py_EQ)) {
        return {marker.x1 - py::int_(50), py::int_(0), py::int_(far_right ? kFrameWidth : kRightEdgeColumn),
                py::int_(kFrameHeight)};
    }
    return marker;
}

// The crop box for `camera_number`: remembered, or found from the marker in
// `frame` and remembered; nullopt when the frame shows no marker.
std::optional<CropBox> crop_box_for(py::handle self, py::handle camera_number, py::handle frame) {
    py::object memory = self.attr("camera_crop_coords");
    if (contains(memory, camera_number)) return CropBox::of(memory[camera_number]);

    py::object marker = self.attr("find_orange_region")(frame);
    if (marker.is_none()) return std::nullopt;
    const CropBox marker_box = CropBox::of(marker);
    vexo::print(cat("cv2 crop region for Camera ", camera_number, ": ", marker_box.text()));
    CropBox box = crop_beside_marker(marker_box, self.attr("left_crop"));
    self.attr("camera_crop_coords")[camera_number] = box.as_tuple();
    return box;
}

// A frame number of the window made whole: fps x 60 x a fractional minute
// count carries binary residues (450.00000000000006) that would keep every
// frame of the window from being written. Rounds to the nearest frame and
// keeps the number's type (450.0 stays a float). An infinite or NaN bound has
// no nearest frame and stays as it is: an end of inf reads to the end of the
// recording.
py::object whole_frame(py::object frame_number) {
    if (py::isinstance<py::int_>(frame_number) || !std::isfinite(as_double(frame_number))) return frame_number;
    py::object rounded = builtins().round(frame_number);
    return py::type::handle_of(frame_number)(rounded);
}

// OpenCV's imwrite reports a failed write (a full disk, a folder removed) by
// returning False; the frame is raised as the host's OSError naming the file,
// and what the failed write left of it is removed.
[[noreturn]] void raise_image_not_written(py::handle frame_path, int error) {
    const int code = error != 0 ? error : EIO;
    try {
        global("os").attr("remove")(frame_path);
    } catch (py::error_already_set&) {  // nothing was left of the file
    }
    py::set_error(PyExc_OSError, py::handle(PyExc_OSError)(code, std::strerror(code), frame_path));
    throw_pending();
}

bool is_written(py::handle counter, py::handle frame_skip, py::handle end_frame) {
    if (compare(modulo(counter, frame_skip), py::int_(0), Py_EQ)) return true;
    return compare(counter, end_frame - py::int_(1), Py_EQ);
}

std::string frame_file_name(std::size_t count) {
    char name[32];
    std::snprintf(name, sizeof name, "%04zu.jpg", count);
    return name;
}

// int(ceil(height * (width / image_height))): the width that keeps the aspect ratio, rounded up.
py::object width_for_height(py::handle image, py::handle height) {
    py::object shape = image.attr("shape");
    py::object aspect = shape[py::int_(1)] / shape[py::int_(0)];
    py::object width = height * aspect;
    return int_of(std::ceil(as_double(width)));
}

// Reads the window's frames and writes the chosen ones. Frames are decoded
// into one buffer reused from frame to frame (OpenCV fills it in place), so a
// 2560 x 1440 window does not allocate and fault in a fresh frame for every
// read; frames that are not written are decoded but never converted to BGR.
class WindowWriter {
public:
    WindowWriter(py::handle self, py::handle capture, py::handle output_dir, std::optional<CropBox> box)
        : self_(self), capture_(capture), output_dir_(output_dir), box_(std::move(box)), cv2_(global("cv2")),
          join_(global("os").attr("path").attr("join")) {}

    void run(py::object counter, py::handle end_frame) {
        while (counter < end_frame) {
            if (!truthy(capture_.attr("grab")())) break;
            if (is_written(counter, self_.attr("frame_skip"), end_frame) && !write_current(counter)) break;
            counter = counter + py::int_(1);
        }
    }

    // The shape of the last image written, or None.
    py::object last_shape() const { return last_shape_; }

private:
    // False when the grabbed frame cannot be decoded (the read fails).
    bool write_current(py::handle counter) {
        const auto read = unpack(capture_.attr("retrieve")(frame_), 2);
        if (!truthy(read[0])) return false;
        frame_ = read[1];
        const std::string name = frame_file_name(saved_);
        vexo::print(cat("Processing frame ", counter, " (saved as ", name, ")"));
        py::object image = box_ ? cropped(frame_) : frame_;
        py::object resize_dim = self_.attr("resize_dim");
        if (truthy(resize_dim)) image = resized(image, resize_dim[py::int_(1)]);
        py::object frame_path = join_(output_dir_, name);
        check_opencv_path(frame_path);
        errno = 0;
        if (!truthy(cv2_.attr("imwrite")(frame_path, image))) raise_image_not_written(frame_path, errno);
        last_shape_ = image.attr("shape");
        ++saved_;
        return true;
    }

    // frame[y1:y2, x1:x2], a view of the frame.
    py::object cropped(py::handle frame) const {
        return window(frame, box_->y1, box_->y2, box_->x1, box_->x2);
    }

    py::object resized(py::handle image, py::handle height) const {
        py::tuple size = py::make_tuple(width_for_height(image, height), height);
        return cv2_.attr("resize")(image, size, "interpolation"_a = cv2_.attr("INTER_AREA"));
    }

    py::handle self_, capture_, output_dir_;
    std::optional<CropBox> box_;
    py::object cv2_, join_;
    py::object frame_ = py::none();
    py::object last_shape_ = py::none();
    std::size_t saved_ = 0;
};

py::object crop_video_to_frames(const Args& a) {
    py::handle self = a[0], video_path = a[1], output_dir = a[2], start_min = a[3], end_min = a[4];
    py::handle camera_number = a[5];
    check_opencv_path(output_dir);  // refused before any folder is made or frame read
    global("os").attr("makedirs")(output_dir, "exist_ok"_a = true);
    py::object cv2 = global("cv2");
    py::object capture = ingest::open_recording(video_path);
    if (!truthy(capture.attr("isOpened")())) {
        vexo::print("Error: Could not open video.");
        return py::none();
    }
    py::object fps = int_of(capture.attr("get")(cv2.attr("CAP_PROP_FPS")));
    py::object per_minute = fps * py::int_(60);
    py::object start_frame = whole_frame(per_minute * start_min);
    py::object end_frame = whole_frame(per_minute * end_min);

    capture.attr("set")(cv2.attr("CAP_PROP_POS_FRAMES"), start_frame);
    const auto first = unpack(capture.attr("read")(), 2);
    if (!truthy(first[0])) {
        vexo::print("Error: Could not read the first frame.");
        capture.attr("release")();
        return py::none();
    }

    std::optional<CropBox> box;
    if (truthy(a[6])) {
        box = crop_box_for(self, camera_number, first[1]);
        if (!box) {
            vexo::print("No orange region detected. Exiting.");
            capture.attr("release")();
            return py::none();
        }
        vexo::print(cat("Detected crop region for Camera ", camera_number, ": ", box->text()));
    }

    WindowWriter writer(self, capture, output_dir, std::move(box));
    writer.run(start_frame, end_frame);
    capture.attr("release")();
    vexo::print(cat("Cropped frames from ", start_min, " to ", end_min, " minutes saved to ", output_dir, "."));
    py::object shape = writer.last_shape();
    if (shape.is_none()) {
        vexo::print("Dim: no frame written");
    } else {
        vexo::print("Dim:", shape);
    }
    return py::none();
}

// ---- process_videos_to_frames -----------------------------------------------

// start + step, refusing a step that would never leave the current window.
py::object next_window_start(py::handle start, py::handle time_step) {
    py::object next = start + time_step;
    if (compare(next, start, Py_LE))
        raise_error(PyExc_ValueError, cat("time_step must be a positive number of minutes, got ", py::repr(time_step)));
    return next;
}

py::object window_folder(py::handle self, py::handle date, py::handle video_id, py::handle start, py::handle end) {
    const char* side = truthy(self.attr("left_crop")) ? "left_cropped_frames" : "right_cropped_frames";
    return cat(self.attr("output_dir_base"), "/", date, "/", video_id, "/", start, "min_to_", end, "min/", side);
}

// A window being extracted is marked by a hidden file beside its folder,
// ".<folder name>.unfinished", written before the folder is made and removed
// once crop_video_to_frames has returned. A folder whose marker is still there
// was interrupted (an error, Ctrl-C, a killed process) and is extracted again
// instead of counting as done. Beside rather than inside: a marker inside could
// only be written after the folder exists, and a kill in between would leave an
// empty folder that counts as done; and readers of the frame folder never see it.
class WindowMarker {
public:
    explicit WindowMarker(py::handle output_dir) : os_(global("os")), output_dir_(output_dir) {
        py::object os_path = os_.attr("path");
        parent_ = os_path.attr("dirname")(output_dir);
        path_ = os_path.attr("join")(parent_, cat(".", os_path.attr("basename")(output_dir), ".unfinished"));
    }

    // The window's folder exists and its extraction never finished.
    bool unfinished() const {
        return truthy(os_.attr("path").attr("isdir")(output_dir_)) && truthy(os_.attr("path").attr("exists")(path_));
    }

    void set() const {
        os_.attr("makedirs")(parent_, "exist_ok"_a = true);
        builtins().open(path_, "w").attr("close")();
    }

    void clear() const { os_.attr("remove")(path_); }

    // Removes the frame files (0000.jpg, 0001.jpg, ...) an interrupted run left in the folder.
    void remove_partial_frames() const {
        py::object is_frame_file = global("re").attr("compile")(R"(\d{4,}\.jpg)").attr("fullmatch");
        for (py::handle name : os_.attr("listdir")(output_dir_)) {
            if (truthy(is_frame_file(name))) os_.attr("remove")(os_.attr("path").attr("join")(output_dir_, name));
        }
    }

private:
    py::object os_;
    py::handle output_dir_;
    py::object parent_, path_;
};

void process_recording(py::handle self, py::handle row) {
    py::object video_id = row["Video Name"];
    py::object video_path = row["File Path"];
    py::object video_date = row["Date"];
    py::object camera_number = row["Camera Number"];
    py::object total_minutes = self.attr("get_video_duration")(video_path);
    py::object exists = global("os").attr("path").attr("exists");
    py::object start_min = py::int_(0);
    while (start_min < total_minutes) {
        py::object end_min = builtins().min(next_window_start(start_min, self.attr("time_step")), total_minutes);
        py::object output_dir = window_folder(self, video_date, video_id, start_min, end_min);
        check_opencv_path(output_dir);  // refused before any folder is made
        const WindowMarker marker(output_dir);
        const bool unfinished = marker.unfinished();
        if (!unfinished && truthy(exists(output_dir))) {
            vexo::print(cat("Skipping ", output_dir, ", already exists."));
        } else {
            if (unfinished) marker.remove_partial_frames();
            marker.set();
            global("os").attr("makedirs")(output_dir, "exist_ok"_a = true);
            self.attr("crop_video_to_frames")(video_path, output_dir, start_min, end_min, camera_number,
                                              self.attr("crop"));
            marker.clear();
        }
        start_min = next_window_start(start_min, self.attr("time_step"));
    }
}

py::object process_videos_to_frames(const Args& a) {
    py::handle self = a[0];
    try {
        for (py::handle item : a[1].attr("iterrows")()) process_recording(self, unpack(item, 2)[1]);
    } catch (py::error_already_set& error) {
        // With pyarrow installed, pandas keeps a row's text as Arrow strings and refuses a file name
        // holding bytes that are not UTF-8 before the path check sees it: the note names that text.
        if (error.matches(PyExc_UnicodeEncodeError) && !py::hasattr(error.value(), "__notes__"))
            rethrow_with_note(cat("a catalogue row holds text that does not encode to UTF-8: ",
                                  py::repr(error.value().attr("object"))));
        throw;
    }
    return py::none();
}

}  // namespace

const FunctionSpec crop_video_to_frames_spec{
    "VideoProcessor.crop_video_to_frames",
    "self, video_path, output_dir, start_min=10, end_min=12, camera_number=None, crop=True",
    R"(Crop frames from a video using the detected orange region and save selected frames as images.

Args:
    video_path: path of the recording.
    output_dir: folder the frames are written to (created when missing).
    start_min: start of the window in minutes.
    end_min: end of the window in minutes (exclusive).
    camera_number: key of the remembered crop region in camera_crop_coords.
    crop: crop the frames beside the orange marker when true.

Returns:
    None. Frames are written as 0000.jpg, 0001.jpg, ... in output_dir.
)",
    crop_video_to_frames,
};

const FunctionSpec process_videos_to_frames_spec{
    "VideoProcessor.process_videos_to_frames",
    "self, df",
    R"(Processes videos based on metadata dataframe and extracts frames in time-step increments.

Args:
    df: catalogue table with the columns "Video Name", "File Path", "Date" and
        "Camera Number".

Returns:
    None. Each window of time_step minutes goes to its own folder below output_dir_base;
    windows whose folder exists are skipped, except a window an earlier run left unfinished
    (interrupted by an error, Ctrl-C or a killed process), which is extracted again.
)",
    process_videos_to_frames,
};

}  // namespace vexo
