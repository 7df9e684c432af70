// Frame annotation files: one binary mask per tracked object, rasterised from
// the normalised polygon texts.
//
// Each polygon is filled by the namespace's OpenCV `fillPoly`, straight into
// its slice of the (N, height, width) uint8 result: filling value 1 there gives
// the same bytes as filling a float32 frame and casting it, without the
// frame-sized temporaries.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "annotations/annotation_file.h"
#include "annotations/frame_masks.h"
#include "module/arrays.h"

namespace vexo {
namespace {

// int(float(token) * scale) when it fits int32; nullopt when only NumPy can
// say what becomes of it. Errors are the host's: float() of a bad token,
// int() of infinity or NaN.
std::optional<std::int32_t> scaled_coordinate(py::handle token, double scale) {
    const double product = as_double(float_of(token)) * scale;
    if (!std::isfinite(product)) int_of(product);  // raises as int() does
    const double truncated = std::trunc(product);
    if (truncated < std::numeric_limits<std::int32_t>::min() || truncated > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(truncated);
}

py::object empty_points() { return global("np").attr("array")(py::list(), "dtype"_a = global("np").attr("int32")); }

// The k x 2 int32 array of the given x, y values.
py::object points_array(const std::vector<std::int32_t>& xy) {
    if (xy.empty()) return empty_points();
    py::object points = new_array(py::make_tuple(xy.size() / 2, 2), "int32", false);
    auto cells = ArrayBuffer<std::int32_t>::of(points, true);
    if (!cells || cells->size() != xy.size()) throw std::runtime_error("np.empty made no int32 array of the asked shape");
    std::memcpy(cells->data(), xy.data(), xy.size() * sizeof(std::int32_t));
    return points;
}

// The rectangle of the frame that the vertices span: filling the polygon sets
// no pixel outside it.
kernels::Bounds vertex_reach(const std::vector<std::int32_t>& xy, double height, double width) {
    std::int64_t x0 = INT32_MAX, x1 = INT32_MIN, y0 = INT32_MAX, y1 = INT32_MIN;
    for (std::size_t i = 0; i + 1 < xy.size(); i += 2) {
        x0 = std::min<std::int64_t>(x0, xy[i]);
        x1 = std::max<std::int64_t>(x1, xy[i]);
        y0 = std::min<std::int64_t>(y0, xy[i + 1]);
        y1 = std::max<std::int64_t>(y1, xy[i + 1]);
    }
    const auto clip = [](std::int64_t v, double limit) {
        return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, static_cast<std::int64_t>(limit)));
    };
    return {clip(y0, height), clip(y1 + 1, height), clip(x0, width), clip(x1 + 1, width)};
}

kernels::Bounds joined(const kernels::Bounds& a, const kernels::Bounds& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return {std::min(a.row_begin, b.row_begin), std::max(a.row_end, b.row_end), std::min(a.col_begin, b.col_begin),
            std::max(a.col_end, b.col_end)};
}

struct Polygon {
    py::object points;
    std::optional<kernels::Bounds> reach;  // unknown for polygons built the literal way
};

// The vertices computed natively; nullopt sends the polygon to `literal_points`.
std::optional<Polygon> native_points(py::handle tokens, py::handle height, py::handle width) {
    // Frame dimensions that float * dimension converts to a double exactly.
    const auto w = exact_int_as_double(width), h = exact_int_as_double(height);
    if (!w || !h || *w < 0 || *h < 0 || !is_exact_list(tokens)) return std::nullopt;
    const auto count = static_cast<Py_ssize_t>(py::len(tokens)) - 1;
    std::vector<std::int32_t> xy;
    xy.reserve(count > 0 ? static_cast<std::size_t>(count) + 1 : 0);
    for (Py_ssize_t i = 0; i < count; i += 2) {
        const auto x = scaled_coordinate(item(tokens, 1 + i), *w);
        const auto y = scaled_coordinate(item(tokens, 2 + i), *h);
        if (!x || !y) return std::nullopt;
        xy.push_back(*x);
        xy.push_back(*y);
    }
    return Polygon{points_array(xy), vertex_reach(xy, *h, *w)};
}

// np.array([(int(float(x) * width), int(float(y) * height)), ...], dtype=np.int32), as written.
py::object literal_points(py::handle tokens, py::handle height, py::handle width) {
    py::object coords = sliced(tokens, 1, std::nullopt);
    const Py_ssize_t count = py::len(coords);
    py::list points;
    auto coordinate = [](py::handle token, py::handle scale) { return int_of(float_of(token) * scale); };
    for (Py_ssize_t i = 0; i < count; i += 2) {
        py::object x = coordinate(item(coords, i), width);
        py::object y = coordinate(item(coords, i + 1), height);
        points.append(py::make_tuple(x, y));
    }
    if (points.empty()) return empty_points();
    return global("np").attr("array")(points, "dtype"_a = global("np").attr("int32"));
}

// Fills every polygon of one detection into `mask` (their union); returns the
// rectangle its pixels can lie in when every polygon's is known and the
// filling is OpenCV's own.
std::optional<kernels::Bounds> fill_detection(py::handle mask, py::handle polygons, py::handle height,
                                              py::handle width) {
    std::optional<kernels::Bounds> reach = kernels::Bounds{};
    for (py::handle poly_str : polygons) {
        py::object tokens = poly_str.attr("split")();
        auto polygon = native_points(tokens, height, width);
        if (!polygon) polygon = Polygon{literal_points(tokens, height, width), std::nullopt};
        py::list polygon_list;
        polygon_list.append(polygon->points);
        py::object fill_poly = global("cv2").attr("fillPoly");
        fill_poly(mask, polygon_list, 1);
        if (reach && polygon->reach && is_imported_cv2_function(fill_poly, "fillPoly")) {
            reach = joined(*reach, *polygon->reach);
        } else {
            reach.reset();
        }
    }
    return reach;
}

py::object process_json_and_generate_masks(const Args& a) {
    FrameMasks frame = rasterise_frame(a[0], a[1], a[2]);
    return py::make_tuple(frame.image_path, frame.masks, frame.boxkeys);
}

}  // namespace

FrameMasks rasterise_frame(py::handle json_path, py::handle height, py::handle width) {
    py::object data = load_annotation_json(json_path);
    FrameMasks frame;
    naming_file(json_path, [&] {
        frame.image_path = data["image_path"];
        const py::list detections = list_of(data["detections"]);
        const auto n = static_cast<Py_ssize_t>(detections.size());
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object det = detections[i];
            py::object object_id = det.attr("get")("object_id", 0);
            if (i == 0)
                frame.masks =
                    global("np").attr("zeros")(py::make_tuple(n, height, width), "dtype"_a = global("np").attr("uint8"));
            frame.reach.push_back(fill_detection(item(frame.masks, i), det["formatted_polygon"], height, width));
            frame.boxkeys.append(object_id - py::int_(1));
        }
        if (n == 0) frame.masks = global("np").attr("array")(py::list(), "dtype"_a = global("np").attr("uint8"));
    });
    return frame;
}

const FunctionSpec process_json_and_generate_masks_spec{
    "process_json_and_generate_masks",
    "json_path, height, width",
    "Process a JSON file to generate masks for detected objects in an image.\n"
    "\n"
    "Args:\n"
    "    json_path: path of the frame annotation file.\n"
    "    height: frame height in pixels.\n"
    "    width: frame width in pixels.\n"
    "\n"
    "Returns:\n"
    "    (image_path, masks, boxkeys): the file's image path, a uint8 array of\n"
    "    shape (N, height, width) holding one 0/1 mask per detection, and each\n"
    "    detection's object_id minus 1.",
    process_json_and_generate_masks,
};

}  // namespace vexo
