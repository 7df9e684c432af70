// Clip probing (frame rate, frame count, length) and the orange crop marker.
#include <algorithm>
#include <numeric>
#include <vector>

#include "ingest/host_ops.h"
#include "ingest/video_processor.h"

namespace vexo {
namespace {

// Length comes from the reported frame count and rate, without decoding frames: 36000 frames at 30
// per second are 1200 seconds, returned as 20 minutes.
py::object get_video_duration(const Args& a) {
    py::handle video_path = a[1];
    py::object cv2 = global("cv2");
    py::object capture = ingest::open_recording(video_path);
    if (!truthy(capture.attr("isOpened")())) {
        vexo::print(cat("Error: Could not open video ", video_path));
        // A length of 0 gives process_recording no window to extract, so an unreadable recording
        // is passed over and the catalogue walk goes on.
        return py::int_(0);
    }
    py::object fps = capture.attr("get")(cv2.attr("CAP_PROP_FPS"));
    vexo::print(cat("Video FPS: ", fps));
    py::object frame_count = capture.attr("get")(cv2.attr("CAP_PROP_FRAME_COUNT"));
    vexo::print(cat("Total frames: ", frame_count));
    py::object duration_sec = frame_count / fps;
    capture.attr("release")();
    vexo::print(cat("Video duration: ", formatted(duration_sec, ".2f"), " seconds"));
    return duration_sec / py::int_(60);
}

// Positions of the (at most) two largest contours, largest first; equal areas
// keep the order findContours gave them.
std::vector<std::size_t> two_largest(py::handle cv2, const std::vector<py::object>& contours) {
    py::object contour_area = cv2.attr("contourArea");
    std::vector<double> areas;
    for (py::handle contour : contours) areas.push_back(as_double(contour_area(contour)));
    std::vector<std::size_t> order(contours.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorts positions rather than contours, against areas measured once beforehand. Areas 5, 9, 9
    // give positions 1, 2 after the cut to two.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t l, std::size_t r) { return areas[l] > areas[r]; });
    order.resize(std::min<std::size_t>(order.size(), 2));
    return order;
}

// The centroid column, guarded against a zero area.
double centroid_x(py::handle cv2, py::handle contour) {
    py::object moments = cv2.attr("moments")(contour);
    // A contour without area, such as a single pixel, has both moments at 0 and so lands at column
    // 0 instead of dividing by zero. For real areas the added term shifts the result by a
    // negligible fraction.
    return as_double(moments["m10"]) / (as_double(moments["m00"]) + 0.00001);
}

py::object find_orange_region(const Args& a) {
    py::handle frame = a[1];
    py::object cv2 = global("cv2");
    py::object np = global("np");
    py::object hsv = cv2.attr("cvtColor")(frame, cv2.attr("COLOR_BGR2HSV"));
    // OpenCV stores 8-bit hue in half degrees, so 10 to 25 means 20 to 50 degrees. Both bounds are
    // inclusive, and the 150 minimums drop pale and dark pixels.
    py::object lower = np.attr("array")(py::make_tuple(10, 150, 150));
    py::object upper = np.attr("array")(py::make_tuple(25, 255, 255));
    py::object mask = cv2.attr("inRange")(hsv, lower, upper);
    const auto found = unpack(cv2.attr("findContours")(mask, cv2.attr("RETR_EXTERNAL"), cv2.attr("CHAIN_APPROX_SIMPLE")), 2);
    std::vector<py::object> contours;
    for (py::handle contour : found[0]) contours.push_back(py::reinterpret_borrow<py::object>(contour));
    // crop_box_for turns this None into nullopt, and crop_video_to_frames then stops before
    // writing a frame.
    if (contours.empty()) return py::none();

    // A non-owning handle, valid because contours holds the references; while null it lets the
    // first candidate in.
    py::handle best;
    double best_x = 0;
    for (std::size_t index : two_largest(cv2, contours)) {
        const double x = centroid_x(cv2, contours[index]);
        // The candidate further right wins even when smaller: area 900 at column 300 loses to area
        // 700 at column 2100. On equal columns the larger one stays.
        if (!best || x > best_x) {
            best = contours[index];
            best_x = x;
        }
    }
    const auto rect = unpack(cv2.attr("boundingRect")(best), 4);
    // Turns x, y, width, height into corners: x 2200 and width 60 give x2 = 2260.
    // crop_beside_marker compares that x2 with its right-edge column.
    return py::make_tuple(rect[0], rect[1], rect[0] + rect[2], rect[1] + rect[3]);
}

}  // namespace

const FunctionSpec get_video_duration_spec{
    "VideoProcessor.get_video_duration",
    "self, video_path",
    R"(Get the total duration of a video in minutes.

Args:
    video_path: path of the recording.

Returns:
    float: the recording's length in minutes, or 0 when it cannot be opened.
)",
    get_video_duration,
};

const FunctionSpec find_orange_region_spec{
    "VideoProcessor.find_orange_region",
    "self, frame",
    R"(Detects the largest orange-colored region in a frame and returns bounding box coordinates.

Args:
    frame: BGR image (8-bit, 3 channels).

Returns:
    tuple: (x1, y1, x2, y2) of the marker's bounding rectangle, x2 and y2 one past its
    last column and row, or None when no orange pixel is found.
)",
    find_orange_region,
};

}  // namespace vexo
