// Annotation rendering: one frame annotation file painted over its frame for a
// person to look at. Every selected object's polygons are filled in a random
// semi-transparent colour on a transparent overlay and, on request, its last
// box is outlined and labelled "Box <object_id - 1>"; the overlay is then
// composited over the frame.
#include <optional>

#include "annotations/annotation_file.h"
#include "module/files.h"

namespace vexo {
namespace {

constexpr int kFillAlpha = 100;

// random.choices(range(0, 255), k=3) as a tuple: each channel 0..254, drawn
// from the host's global generator.
py::tuple random_color() {
    return py::tuple(global("random").attr("choices")(builtins().range(0, 255), "k"_a = 3));
}

// The frame converted to RGBA; the opened file is closed again.
py::object frame_image(py::handle image_path) {
    return with_file(global("Image").attr("open")(image_path),
                     [](py::handle opened) { return opened.attr("convert")("RGBA"); });
}

struct Box {
    py::object x1, y1, x2, y2;
};

// The last entry of the detection's "xyxy"; every entry must hold four values.
std::optional<Box> last_box(py::handle boxes) {
    std::optional<Box> box;
    for (py::handle entry : py::iter(boxes)) {
        auto corners = unpack(entry, 4);
        box = Box{corners[0], corners[1], corners[2], corners[3]};
    }
    return box;
}

// [(float(x) * width, float(y) * height), ...] of one polygon text, whose first
// token names a class and is skipped.
py::list polygon_vertices(py::handle poly_str, py::handle width, py::handle height) {
    py::object tokens = poly_str.attr("split")();
    py::object coords = sliced(tokens, 1, std::nullopt);
    const Py_ssize_t count = py::len(coords);
    py::list vertices;
    for (Py_ssize_t i = 0; i < count; i += 2) {
        py::object x = float_of(item(coords, i)) * width;
        py::object y = float_of(item(coords, i + 1)) * height;
        vertices.append(py::make_tuple(x, y));
    }
    return vertices;
}

void fill_polygons(py::handle draw, py::handle polygons, py::handle width, py::handle height, py::handle color,
                   py::handle fill) {
    for (py::handle poly_str : py::iter(polygons)) {
        py::list vertices = polygon_vertices(poly_str, width, height);
        // A single vertex (the outline of a one-pixel object) encloses nothing to
        // paint, and the drawing library refuses it; an empty polygon stays an error.
        if (vertices.size() == 1) continue;
        draw.attr("polygon")(vertices, "outline"_a = color, "fill"_a = fill, "width"_a = 0);
    }
}

py::object label_font() {
    try {
        return global("ImageFont").attr("truetype")("arial.ttf", 11);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        return global("ImageFont").attr("load_default")();
    }
}

// The box outline, then "Box <object_id - 1>" in white on an opaque tab of the
// box colour that ends at the box's top edge.
void draw_labelled_box(py::handle draw, const Box& box, py::handle object_id, py::handle color) {
    draw.attr("rectangle")(py::make_tuple(box.x1, box.y1, box.x2, box.y2), "outline"_a = color, "width"_a = 2);
    py::object font = label_font();
    py::str labell = cat("Box ", object_id - py::int_(1));
    const auto text_bbox = unpack(draw.attr("textbbox")(py::make_tuple(box.x1, box.y1), labell, "font"_a = font), 4);
    py::object text_width = text_bbox[2] - text_bbox[0];
    py::object text_height = text_bbox[3] - text_bbox[1];
    py::object text_top = box.y1 - text_height;
    py::list tab;
    tab.append(box.x1);
    tab.append(text_top - py::int_(4));
    tab.append(box.x1 + text_width + py::int_(4));
    tab.append(box.y1);
    draw.attr("rectangle")(tab, "fill"_a = color);
    draw.attr("text")(py::make_tuple(box.x1 + py::int_(2), text_top - py::int_(2)), labell, "fill"_a = "white",
                      "font"_a = font);
}

// A detection without a box cannot be labelled; without this check a stale
// box of an earlier detection would carry the label.
[[noreturn]] void no_box_to_draw(py::handle object_id) {
    try {
        raise_error(PyExc_UnboundLocalError,
                    py::str("cannot access local variable 'x1' where it is not associated with a value"));
    } catch (...) {
        rethrow_with_note(cat("the detection with object_id ", py::repr(object_id),
                              " has no box in \"xyxy\" to draw while box_drawing is on"));
    }
}

bool is_selected(py::handle object_ids, py::handle object_id) {
    return compare(object_ids, py::str("all"), Py_EQ) || contains(object_ids, object_id);
}

void draw_detection(py::handle draw, py::handle det, py::handle width, py::handle height, py::handle box_drawing,
                    py::handle object_ids) {
    py::object object_id = det["object_id"];
    if (!is_selected(object_ids, object_id)) return;
    py::tuple color = nested("retrieve_annotation.random_color", random_color);
    py::object color_with_alpha = color + py::make_tuple(kFillAlpha);
    const std::optional<Box> box = last_box(det["xyxy"]);
    fill_polygons(draw, det["formatted_polygon"], width, height, color, color_with_alpha);
    if (!truthy(box_drawing)) return;
    if (!box) no_box_to_draw(object_id);
    draw_labelled_box(draw, *box, object_id, color);
}

bool is_path(py::handle value) {
    py::tuple path_types = py::make_tuple(py::type::of(py::str()), py::type::of(py::bytes()), global("os").attr("PathLike"));
    return py::isinstance(value, path_types);
}

// Pillow titles a PDF with its file's name: the temporary's, unless told the one it is saved as.
py::dict save_options(py::handle save_path) {
    py::object os = global("os");
    const auto stem_and_ext = unpack(os.attr("path").attr("splitext")(os.attr("path").attr("basename")(os.attr("fsdecode")(save_path))), 2);
    py::dict options;
    if (stem_and_ext[1].attr("lower")().equal(py::str(".pdf"))) options["title"] = stem_and_ext[0];
    return options;
}

// Pillow's save, except that a path is written through a new file that
// replaces it only once complete: a refused save (an RGBA image as JPEG, an
// unknown extension) or a full disk leaves an existing file intact.
void save_image(py::handle image, py::handle save_path) {
    if (!is_path(save_path)) {
        image.attr("save")(save_path);
        return;
    }
    try {
        py::dict options = save_options(save_path);
        write_replacing(save_path, [&](py::handle temp) { image.attr("save")(temp, **options); });
    } catch (...) {
        rethrow_with_note(cat("the rendering was not saved to ", py::repr(save_path)));
    }
}

py::object retrieve_annotation(const Args& a) {
    py::handle json_path = a[0], save_path = a[1], box_drawing = a[2], object_ids = a[3];
    py::object data = load_annotation_json(json_path);
    py::object annotated = naming_file(json_path, [&] {
        py::object image = frame_image(data["image_path"]);
        py::object overlay = global("Image").attr("new")("RGBA", image.attr("size"), py::make_tuple(255, 255, 255, 0));
        py::object draw = global("ImageDraw").attr("Draw")(overlay);
        const auto size = unpack(image.attr("size"), 2);
        for (py::handle det : py::iter(data["detections"]))
            draw_detection(draw, det, size[0], size[1], box_drawing, object_ids);
        return global("Image").attr("alpha_composite")(image, overlay);
    });
    if (truthy(save_path)) save_image(annotated, save_path);
    return annotated;
}

}  // namespace

const FunctionSpec retrieve_annotation_spec{
    "retrieve_annotation",
    R"(json_path, save_path=None, box_drawing=False, object_ids="all")",
    R"(Draw bounding boxes and polygons from a JSON file on an image.

    Args:
        json_path: the frame annotation file to render.
        save_path: where to save the rendering as well; nothing is saved when it is falsy.
        box_drawing: also outline each object's last box and label it "Box <object_id - 1>".
        object_ids: "all", or the object_id values (starting at 1) of the objects to draw.

    Returns:
        The frame as an RGBA image with the objects' polygons painted over it.)",
    retrieve_annotation,
};

}  // namespace vexo
