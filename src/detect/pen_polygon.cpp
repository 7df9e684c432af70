// The pen outline of a camera: where its pen file is, reading and drawing it,
// how much of a box lies inside it, and cutting a mask down to it.
#include <optional>

#include "module/runtime.h"

namespace vexo {
namespace {

// ---- get_pen_json_path ----------------------------------------------------

// The first backslash-separated piece of `video_dir` that mentions "Camera",
// up to its first underscore; None when no piece does.
py::object camera_name(py::handle video_dir) {
    py::str camera("Camera");
    for (py::handle piece : video_dir.attr("split")("\\")) {
        // A piece such as Camera61_0412 gives Camera61. A path written with forward slashes is one
        // single piece, so the cut then falls at the first underscore of the whole path.
        if (contains(piece, camera)) return piece.attr("split")("_")[py::int_(0)];
    }
    return py::none();
}

// The keys must match what camera_name returns character for character, case included, or the
// lookup finds nothing.
py::dict camera_pen_files() {
    py::dict table;
    table["Camera61"] = R"(D:\OneDrive - Durnhall\Research\Porvia\VEXO2_output\Cam61.json)";
    table["Camera62"] = R"(D:\OneDrive - Durnhall\Research\Porvia\VEXO2_output\Cam62.json)";
    table["Camera64"] = R"(D:\OneDrive - Durnhall\Research\Porvia\VEXO2_output\Cam64.json)";
    table["Camera65"] = R"(D:\OneDrive - Durnhall\Research\Porvia\VEXO2_output\Cam65.json)";
    table["Camera66"] = R"(D:\OneDrive - Durnhall\Research\Porvia\VEXO2_output\Cam66.json)";
    table["Camera70"] = R"(D:\OneDrive - Durnhall\Research\Porvia\VEXO2_output\Cam70.json)";
    return table;
}

py::object get_pen_json_path(const Args& a) {
    py::object camera = camera_name(a[0]);
    py::dict table = camera_pen_files();
    // Only None falls through to the table; an empty string counts as a custom path. The camera
    // name has been worked out by now, so video_dir must be splittable even when a custom path is
    // given.
    if (!a[1].is_none()) return py::reinterpret_borrow<py::object>(a[1]);
    // dict.get answers None both for a camera without an entry and for a path in which no camera
    // was found.
    return table.attr("get")(camera);
}

// ---- draw_pen ---------------------------------------------------------------

py::list pen_polygon(py::handle pen_file) {
    py::object shapes = pen_file["shapes"];
    // Only the first shape is used as the outline, so an empty list is refused here rather than
    // failing on the index below.
    if (!truthy(shapes)) throw py::value_error("No shapes found in the JSON file.");
    py::list points;
    for (py::handle point : shapes[py::int_(0)]["points"]) points.append(tuple_of(point));
    return points;
}

py::object draw_pen(const Args& a) {
    py::list polygon_points = pen_polygon(load_json(a[1]));
    // Leaves before the image is opened. initializer and get_in_pen_mask pass drawout=false and
    // rely on getting the bare list, not a pair.
    if (!truthy(a[2])) return polygon_points;

    py::object image = global("Image").attr("open")(a[0]).attr("convert")("RGB");
    // PIL's line draws an open path, so the first point is repeated to get the last edge: four
    // corners become five points and four edges.
    py::list closed = list_of(polygon_points);
    closed.append(polygon_points[0]);
    global("ImageDraw").attr("Draw")(image).attr("line")(closed, "fill"_a = "red", "width"_a = 3, "joint"_a = "curve");
    return py::make_tuple(image, polygon_points);
}

// ---- calculate_pen_intersection_ratio ------------------------------------

py::object calculate_pen_intersection_ratio(const Args& a) {
    // The ratio is the share of the box, not of the pen, in percent. A 100 x 50 box with a 40 x 50
    // part inside the pen gives 2000 / 5000 * 100 = 40, which passes a threshold of 40 because the
    // comparison is inclusive.
    py::object polygon = global("Polygon")(a[0]);
    py::list ratios;
    for (py::handle coords : a[1]) {
        py::object box_geom = global("box")(coords[py::int_(0)], coords[py::int_(1)], coords[py::int_(2)], coords[py::int_(3)]);
        py::object inside = polygon.attr("intersection")(box_geom).attr("area");
        ratios.append(inside / box_geom.attr("area") * py::int_(100));
    }
    // One verdict per box, in box order: initializer uses this list as the selection for boxes,
    // scores and labels alike, so no entry may be dropped or moved.
    py::list in_pen;
    for (py::handle ratio : ratios) in_pen.append(compared(ratio, a[2], Py_GE));
    return py::make_tuple(ratios, in_pen);
}

// ---- get_in_pen_mask --------------------------------------------------------

py::object get_in_pen_mask(const Args& a) {
    py::handle frame_idx = a[0], test_mask = a[1], pen_json_path = a[2], frame_names = a[3];
    py::object np = global("np");
    // Only the last two dimensions, height and width, are taken, so a single H x W mask and a
    // stack such as N x H x W both work.
    const auto size = unpack(test_mask.attr("shape")[py::slice(-2, std::nullopt, std::nullopt)], 2);
    py::object pen_mask = np.attr("zeros")(py::make_tuple(size[0], size[1]), "dtype"_a = np.attr("uint8"));

    py::object points = global("draw_pen")(frame_names[frame_idx], pen_json_path, "drawout"_a = false);
    py::list polygons;
    // fillPoly needs integer points; the conversion cuts fractions off, so 12.9 becomes 12.
    polygons.append(np.attr("array")(points, "dtype"_a = np.attr("int32")));
    // Fills pen_mask in place with 1, outline pixels included; everything outside the pen stays 0.
    global("cv2").attr("fillPoly")(pen_mask, polygons, 1);
    // Broadcasting applies the one pen mask to each mask of a stack. The result is a new boolean
    // array, and test_mask is left as it was.
    return np.attr("logical_and")(test_mask, pen_mask);
}

}  // namespace

const FunctionSpec draw_pen_spec{
    "draw_pen",
    "image_path, json_path, drawout=False",
    "Draws a polygon on the given image using coordinates from a JSON file.\n"
    "\n"
    "Args:\n"
    "    image_path: path of the frame image, opened only when drawout is true.\n"
    "    json_path: path of the pen file; its \"shapes\"[0][\"points\"] are the pen outline.\n"
    "    drawout: when true, also return the frame with the outline drawn in red.\n"
    "\n"
    "Returns:\n"
    "    The outline as a list of (x, y) tuples, or (image, outline) when drawout is true.",
    draw_pen,
};

// The order of names in this string is the order in which the function reads a[0], a[1] and a[2];
// change both together.
const FunctionSpec calculate_pen_intersection_ratio_spec{
    "calculate_pen_intersection_ratio",
    "polygon_points, boxes, ratio_threshold",
    nullptr,
    calculate_pen_intersection_ratio,
};

const FunctionSpec get_pen_json_path_spec{
    "get_pen_json_path",
    "video_dir, custom_pen_json_path=None",
    "Get the correct JSON path based on the camera name.\n"
    "\n"
    "Args:\n"
    "    video_dir: backslash-separated path of the clip's frame folder; its \"Camera..\" piece names the camera.\n"
    "    custom_pen_json_path: a pen file path returned unchanged in place of the camera's.\n"
    "\n"
    "Returns:\n"
    "    The pen file path, or None for a camera without one.",
    get_pen_json_path,
};

const FunctionSpec get_in_pen_mask_spec{
    "get_in_pen_mask",
    "frame_idx, test_mask, pen_json_path, frame_names",
    nullptr,
    get_in_pen_mask,
};

}  // namespace vexo
