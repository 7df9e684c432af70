// Repairing frame annotation files whose polygons were normalised by the
// wrong image side (x by the height, y by the width).
#include <optional>
#include <utility>

#include "annotations/annotation_file.h"
#include "module/files.h"

namespace vexo {
namespace {

// (width, height) of the image, or nullopt after printing why it could not be read.
std::optional<std::pair<py::object, py::object>> image_size(py::handle image_path) {
    try {
        py::object image = global("Image").attr("open")(image_path);
        const auto size = with_file(image, [](py::handle opened) { return unpack(opened.attr("size"), 2); });
        return std::pair{size[0], size[1]};
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        vexo::print(cat("Error loading image: ", error.value()));
        return std::nullopt;
    }
}

// float(token) * (numerator / denominator), formatted with six decimals.
py::object rescaled(py::handle token, py::handle numerator, py::handle denominator) {
    return formatted(float_of(token) * (numerator / denominator), ".6f");
}

// The identifier, then every x * height / width and y * width / height.
py::object repaired_polygon(py::handle poly_str, py::handle width, py::handle height) {
    py::object parts = poly_str.attr("split")();
    py::list pieces;
    pieces.append(item(parts, 0));
    py::object coords = sliced(parts, 1, std::nullopt);
    const Py_ssize_t count = py::len(coords);
    for (Py_ssize_t i = 0; i < count; i += 2) {
        py::object x = rescaled(item(coords, i), height, width);
        py::object y = rescaled(item(coords, i + 1), width, height);
        pieces.append(x);
        pieces.append(y);
    }
    return py::str(" ").attr("join")(pieces);
}

void repair_polygons(py::handle data, py::handle width, py::handle height) {
    for (py::handle det : data["detections"]) {
        py::list corrected;
        for (py::handle poly_str : det["formatted_polygon"]) corrected.append(repaired_polygon(poly_str, width, height));
        det["formatted_polygon"] = corrected;
    }
}

py::object fix_polygon_scaling(const Args& a) {
    py::handle json_path = a[0];
    py::object data = load_annotation_json(json_path);
    py::object image_path = naming_file(json_path, [&] { return py::object(data["image_path"]); });
    const auto size = image_size(image_path);
    if (!size) return py::none();
    naming_file(json_path, [&] { repair_polygons(data, size->first, size->second); });
    write_replacing(a[1].is_none() ? json_path : a[1], [&](py::handle temp) {
        with_file(builtins().open(temp, "w"), [&](py::handle file) {
            return global("json").attr("dump")(data, file, "indent"_a = 4);
        });
    });
    return py::none();
}

}  // namespace

const FunctionSpec fix_polygon_scaling_spec{
    "fix_polygon_scaling",
    "json_path, save_path=None",
    "Fix the incorrect polygon normalization in a JSON file.\n"
    "\n"
    "Args:\n"
    "    json_path: the frame annotation file to repair.\n"
    "    save_path: where to write the repaired file; None overwrites json_path.\n"
    "\n"
    "Returns:\n"
    "    None.",
    fix_polygon_scaling,
};

}  // namespace vexo
