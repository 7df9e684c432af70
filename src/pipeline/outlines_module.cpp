// vexo_pipeline._outlines: vexo measure's per-mask work for a whole window in one call.
//
// measure_masks finds which of OpenCV's known fill and moment rules the
// installed cv2 follows, reads the window's detections from the host objects
// while it holds the interpreter lock, copying all it needs, measures them
// without the lock, and returns NumPy columns. It returns None where it
// cannot reproduce the Python path exactly, for the caller to take that path.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kernels/outlines.h"

namespace py = pybind11;

namespace {

using vexo::kernels::CentralOrder;
using vexo::kernels::DrawingRules;
using vexo::kernels::SpanRule;
using vexo::kernels::WindowMeasures;
using vexo::kernels::WindowOutlines;

// ---- The rules of the installed cv2 ----

// A polygon on a canvas of its own box that tells the known rules apart: the
// two span rules fill 41 and 40 of its pixels, and on either fill the three
// central orders give three different mu11.
constexpr std::int32_t kProbe[][2] = {{1, 14}, {0, 13}, {0, 18}, {2, 0}, {4, 6}};
constexpr std::int32_t kProbeWidth = 5, kProbeHeight = 19;

void append_number(std::string& text, double value) {
    char buffer[32];
    const auto written = std::to_chars(std::begin(buffer), std::end(buffer), value);
    text.push_back(' ');
    text.append(buffer, written.ptr);
}

// The probe as an outline of a frame of its canvas's size: pixel centres, which truncate to the pixels.
std::string probe_outline() {
    std::string text = "0";
    for (const auto& [x, y] : kProbe) {
        append_number(text, (x + 0.5) / kProbeWidth);
        append_number(text, (y + 0.5) / kProbeHeight);
    }
    return text;
}

// cv2.moments of the probe filled by cv2.fillPoly, as the Python path fills and measures a mask.
py::dict probe_moments() {
    const py::module_ cv2 = py::module_::import("cv2");
    py::array_t<std::int32_t> points({static_cast<py::ssize_t>(std::size(kProbe)), py::ssize_t{2}});
    std::copy(&kProbe[0][0], &kProbe[0][0] + 2 * std::size(kProbe), points.mutable_data());
    py::array_t<std::uint8_t> canvas({py::ssize_t{kProbeHeight}, py::ssize_t{kProbeWidth}});
    std::fill_n(canvas.mutable_data(), canvas.size(), 0);
    py::list polygons;
    polygons.append(points);
    cv2.attr("fillPoly")(canvas, polygons, 1);
    return cv2.attr("moments")(canvas);
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The one known combination of rules under which the kernel measures the
// probe as cv2 does now (its release, and the path its moments take on this
// machine and with its present settings); nullopt when there is not exactly one.
std::optional<DrawingRules> installed_rules() {
    const py::dict expected = probe_moments();
    const auto value = [&](const char* key) { return expected[key].cast<double>(); };
    WindowOutlines outlines(kProbeWidth, kProbeHeight);
    outlines.add_outline(probe_outline());
    outlines.end_detection();
    outlines.end_frame();
    std::optional<DrawingRules> found;
    for (const SpanRule spans : {SpanRule::Rounded, SpanRule::Inside}) {
        for (const CentralOrder order : {CentralOrder::Reference, CentralOrder::Vendor, CentralOrder::VendorFused}) {
            const auto masks = vexo::kernels::measure_window(outlines, {spans, order})->masks;
            if (static_cast<double>(masks.area[0]) != value("m00") || !same_bits(masks.mu20[0], value("mu20")) ||
                !same_bits(masks.mu11[0], value("mu11")) || !same_bits(masks.mu02[0], value("mu02")))
                continue;
            if (found) return std::nullopt;
            found = DrawingRules{spans, order};
        }
    }
    return found;
}

// ---- Reading the window ----

// Per detection of the window: the position of its frame in the list, its pig and its box.
struct DetectionFields {
    std::vector<std::int64_t> frame;
    std::vector<std::int32_t> pig;
    std::vector<double> box;  // four per detection
};

struct DetectionKeys {
    py::str object_id{"object_id"}, xyxy{"xyxy"}, formatted_polygon{"formatted_polygon"};
};

// dict[key], or a null handle when the key is absent.
py::object lookup(PyObject* dict, const py::str& key) {
    PyObject* value = PyDict_GetItemWithError(dict, key.ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

bool is_list_or_tuple(PyObject* value) { return PyList_CheckExact(value) || PyTuple_CheckExact(value); }

// int(detection.get("object_id", 0)), for an int in int32's range.
std::optional<std::int32_t> read_pig(const py::object& value) {
    if (!value) return 0;
    if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
    int overflow = 0;
    const long long pig = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || pig < std::numeric_limits<std::int32_t>::min() ||
        pig > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(pig);
}

// float(value) for an int or a float.
std::optional<double> read_number(PyObject* value) {
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    if (!PyLong_CheckExact(value)) return std::nullopt;
    const double number = PyLong_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred()) {  // beyond a double's range: float() raises
        PyErr_Clear();
        return std::nullopt;
    }
    return number;
}

// (detection.get("xyxy") or [[0, 0, 0, 0]])[0] as four floats, appended to `box`.
bool read_box(const py::object& value, std::vector<double>& box) {
    if (!value || value.is_none() || (is_list_or_tuple(value.ptr()) && PySequence_Fast_GET_SIZE(value.ptr()) == 0)) {
        box.insert(box.end(), 4, 0.0);
        return true;
    }
    if (!is_list_or_tuple(value.ptr())) return false;
    PyObject* first = PySequence_Fast_GET_ITEM(value.ptr(), 0);
    if (!is_list_or_tuple(first) || PySequence_Fast_GET_SIZE(first) != 4) return false;
    for (Py_ssize_t i = 0; i < 4; ++i) {
        const std::optional<double> number = read_number(PySequence_Fast_GET_ITEM(first, i));
        if (!number) return false;
        box.push_back(*number);
    }
    return true;
}

// The polygons of detection.get("formatted_polygon") or [], a list of str.
bool read_outlines(const py::object& value, WindowOutlines& outlines) {
    if (!value || value.is_none()) return true;
    if (!PyList_CheckExact(value.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
        PyObject* text = PyList_GET_ITEM(value.ptr(), i);
        if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) return false;
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text, &size);
        if (data == nullptr) throw py::error_already_set();
        if (!outlines.add_outline({data, static_cast<std::size_t>(size)})) return false;
    }
    return true;
}

// The reads take strong references first: a key's comparison may run code that changes the lists.
bool read_detection(const py::object& detection, const DetectionKeys& keys, std::int64_t frame,
                    WindowOutlines& outlines, DetectionFields& fields) {
    if (!PyDict_CheckExact(detection.ptr())) return false;
    const py::object object_id = lookup(detection.ptr(), keys.object_id);
    const py::object xyxy = lookup(detection.ptr(), keys.xyxy);
    const py::object polygons = lookup(detection.ptr(), keys.formatted_polygon);
    const std::optional<std::int32_t> pig = read_pig(object_id);
    if (!pig || !read_box(xyxy, fields.box) || !read_outlines(polygons, outlines)) return false;
    outlines.end_detection();
    fields.frame.push_back(frame);
    fields.pig.push_back(*pig);
    return true;
}

bool read_window(const py::list& detection_lists, WindowOutlines& outlines, DetectionFields& fields) {
    const DetectionKeys keys;
    for (Py_ssize_t f = 0; f < PyList_GET_SIZE(detection_lists.ptr()); ++f) {
        const auto detections = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(detection_lists.ptr(), f));
        if (!PyList_CheckExact(detections.ptr())) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(detections.ptr()); ++i) {
            const auto detection = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(detections.ptr(), i));
            if (!read_detection(detection, keys, f, outlines, fields)) return false;
        }
        outlines.end_frame();
    }
    return true;
}

// A side of the frame: ValueError unless positive; nullopt beyond int32's range.
std::optional<std::int32_t> frame_side(const py::int_& value, const char* name) {
    int overflow = 0;
    const long long side = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (side == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && side <= 0)) throw py::value_error(std::string(name) + " must be positive");
    if (overflow > 0 || side > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(side);
}

template <class T>
py::array_t<T> column(const std::vector<T>& values) {
    py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

py::array_t<bool> flags(const std::vector<std::uint8_t>& values) {
    py::array_t<bool> array(static_cast<py::ssize_t>(values.size()));
    std::transform(values.begin(), values.end(), array.mutable_data(), [](std::uint8_t v) { return v != 0; });
    return array;
}

py::array_t<double> boxes(const std::vector<double>& values) {
    py::array_t<double> array({static_cast<py::ssize_t>(values.size() / 4), py::ssize_t{4}});
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

py::dict as_columns(const DetectionFields& fields, const WindowMeasures& measures) {
    py::dict out;
    out["frame"] = column(fields.frame);
    out["pig"] = column(fields.pig);
    out["box"] = boxes(fields.box);
    out["area"] = column(measures.masks.area);
    out["x"] = column(measures.masks.x);
    out["y"] = column(measures.masks.y);
    out["mu20"] = column(measures.masks.mu20);
    out["mu11"] = column(measures.masks.mu11);
    out["mu02"] = column(measures.masks.mu02);
    out["pair_first"] = column(measures.pairs.first);
    out["pair_second"] = column(measures.pairs.second);
    out["pair_common"] = column(measures.pairs.common);
    out["pair_touch"] = flags(measures.pairs.touch);
    return out;
}

py::object measure_masks(const py::list& detection_lists, const py::int_& width, const py::int_& height) {
    const std::optional<std::int32_t> frame_width = frame_side(width, "width");
    const std::optional<std::int32_t> frame_height = frame_side(height, "height");
    if (!frame_width || !frame_height) return py::none();
    const std::optional<DrawingRules> rules = installed_rules();
    if (!rules) return py::none();
    WindowOutlines outlines(*frame_width, *frame_height);
    DetectionFields fields;
    if (!read_window(detection_lists, outlines, fields)) return py::none();
    std::optional<WindowMeasures> measures;
    {
        py::gil_scoped_release unlocked;
        measures = vexo::kernels::measure_window(outlines, *rules);
    }
    if (!measures) return py::none();
    return as_columns(fields, *measures);
}

constexpr const char* kMeasureMasksDoc = R"(measure_masks(detection_lists, width, height)

Each detection's mask measured as vexo measure's Python path measures it
(measure.frames: rasterised(), cv2.moments, _neighbouring_pairs(), _pair()).

detection_lists: per frame, in order, the annotation document's "detections"
list; width, height: the frame size in pixels.

Returns a dict of NumPy arrays, one entry per detection over all frames:
"frame" (int64, index into detection_lists), "pig" (int32), "box" (float64,
n x 4), "area" (int64 pixels), "x", "y" (float64 centroid in frame pixels),
"mu20", "mu11", "mu02" (float64 central moments); x, y and the moments are
NaN for a mask without pixels. Per frame, for each two masks with pixels
whose canvases grown by a pixel meet: "pair_first", "pair_second" (int64
mask indices, first > second), "pair_common" (int64 shared pixels),
"pair_touch" (bool).

The fill and the central moments follow the installed cv2: its release
(4.x and 5.x fill spans differently) and the path cv2.moments takes now
(IPP or not, and which IPP code this processor runs), found on each call
by filling and measuring one polygon with cv2.

Returns None where this function cannot reproduce the Python path exactly
(the caller then takes that path): cv2 fills or measures like none of the
known rules, a value of another type than the documents give, an outline
token other than a plain decimal number, non-ASCII text, an odd count of
numbers or none, a vertex more than 2**29 pixels away, a frame side beyond
2**31 - 1, a canvas too large for exact moments. Raises ValueError when
width or height is not positive.)";

}  // namespace

PYBIND11_MODULE(_outlines, module) {
    module.doc() = "vexo measure's per-mask work for a whole window in one call.";
    module.def("measure_masks", &measure_masks, py::arg("detection_lists"), py::arg("width"), py::arg("height"),
               kMeasureMasksDoc);
}
