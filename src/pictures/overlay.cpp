// Overlays: masks tinted in per-position colours over a frame, and labelled
// bounding boxes on top.
//
// The colour of position i comes from NumPy's global generator reseeded with
// 42 + i, drawn through NumPy itself so the generator is left as the drawing
// leaves it. The tint overlay is painted straight from the mask buffers (a
// later mask overwrites an earlier one, as point-by-point drawing does) and
// composited once with Pillow.
#include <limits>
#include <vector>

#include "kernels/tint.h"
#include "module/arrays.h"
#include "module/runtime.h"

namespace vexo {
namespace {

constexpr std::uint8_t kTintAlpha = 128;

// np.random.seed(seed); the tuple of np.random.randint(0, 256, 3) as plain ints.
py::tuple seeded_color(std::size_t seed) {
    py::object random = global("np").attr("random");
    random.attr("seed")(seed);
    py::object drawn = random.attr("randint")(0, 256, 3);
    py::list channels;
    for (py::handle value : drawn) channels.append(int_of(value));
    return py::tuple(channels);
}

// The RGBA tint layer, held in a bytes object that becomes the overlay image.
class TintLayer {
public:
    explicit TintLayer(py::handle size) : size_(py::reinterpret_borrow<py::object>(size)) {
        const auto wh = unpack(size, 2);
        const Py_ssize_t width = index_value(wh[0]), height = index_value(wh[1]);
        if (width < 0 || height < 0) throw py::value_error("Width and height must be >= 0");
        if (height != 0 && width > std::numeric_limits<Py_ssize_t>::max() / 4 / height) throw std::bad_alloc();
        NewBytes pixels = new_bytes(width * height * 4);
        pixels_ = pixels.bytes;
        view_ = {pixels.data, static_cast<std::size_t>(width), static_cast<std::size_t>(height)};
        kernels::fill(view_, {255, 255, 255, 0});
    }

    // Sets the pixels where `mask` > 0 to `color`.
    void paint(py::handle mask, kernels::Rgba color) {
        if (auto buffer = MaskBuffer::of(mask); buffer && buffer->shape().size() == 2) {
            kernels::paint(view_, buffer->view(), color);
            return;
        }
        py::object np = global("np");
        py::object positive = compared(np.attr("asarray")(mask), py::int_(0), Py_GT);
        py::object selected = np.attr("ascontiguousarray")(positive);
        auto buffer = MaskBuffer::of(selected);
        if (!buffer || buffer->shape().size() != 2) {
            unpack(np.attr("nonzero")(selected), 2);  // the host's error for a mask that is not 2-D
            throw py::value_error("mask must be two-dimensional");
        }
        kernels::paint(view_, buffer->view(), color);
    }

    py::object image() const { return global("Image").attr("frombuffer")("RGBA", size_, pixels_, "raw", "RGBA", 0, 1); }

private:
    py::object size_;
    py::object pixels_;
    kernels::RgbaView view_{};
};

kernels::Rgba tint_of(const py::tuple& color) {
    kernels::Rgba rgba{0, 0, 0, kTintAlpha};
    for (std::size_t c = 0; c < 3; ++c) rgba[c] = static_cast<std::uint8_t>(color[c].cast<long>());
    return rgba;
}

py::object draw_masks_on_image(const Args& a) {
    py::handle image = a[0];
    TintLayer layer(image.attr("size"));
    std::size_t index = 0;
    for (py::handle mask : a[1]) {
        const kernels::Rgba color = tint_of(seeded_color(42 + index));
        layer.paint(mask, color);
        ++index;
    }
    py::object overlay = layer.image();
    return global("Image").attr("alpha_composite")(image.attr("convert")("RGBA"), overlay);
}

// ---- img_bbx_drawing ------------------------------------------------------------

py::object label_font() {
    try {
        return global("ImageFont").attr("truetype")("arial.ttf", 11);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return global("ImageFont").attr("load_default")();
    }
}

// The mask's bounding box (corners inclusive) as four ints.
std::vector<py::object> mask_corners(py::handle mask) {
    py::object expanded = global("np").attr("expand_dims")(mask, "axis"_a = 0);
    py::object row = global("sv").attr("mask_to_xyxy")(expanded);
    auto corners = unpack(row[py::int_(0)], 4);
    for (auto& corner : corners) corner = int_of(corner);
    return corners;
}

void draw_label(py::handle draw, py::handle key, const std::vector<py::object>& corners, py::handle color) {
    const py::object& x = corners[0];
    const py::object& y = corners[1];
    py::object font = label_font();
    py::object text = formatted(key);
    const auto bbox = unpack(draw.attr("textbbox")(py::make_tuple(x, y), text, "font"_a = font), 4);
    py::object text_width = bbox[2] - bbox[0];
    py::object text_height = bbox[3] - bbox[1];
    py::int_ padding(4);
    py::object label_top = y - text_height - padding;
    py::list background;
    background.append(x);
    background.append(label_top);
    background.append(x + text_width + padding);
    background.append(y);
    draw.attr("rectangle")(background, "fill"_a = color);
    draw.attr("text")(py::make_tuple(x + py::int_(2), label_top), text, "fill"_a = "white", "font"_a = font);
}

py::object img_bbx_drawing(const Args& a) {
    py::handle mask_dict = a[1];
    py::list masks = list_of(mask_dict.attr("values")());
    py::object image = global("draw_masks_on_image")(a[0], masks);
    py::object draw = global("ImageDraw").attr("Draw")(image);
    std::size_t ii = 0;
    for (py::handle item : mask_dict.attr("items")()) {
        const auto entry = unpack(item, 2);
        const auto corners = mask_corners(entry[1]);
        py::tuple color = nested("img_bbx_drawing.generate_random_color", [&] { return seeded_color(42 + ii); });
        py::list box;
        for (const auto& corner : corners) box.append(corner);
        draw.attr("rectangle")(box, "outline"_a = color, "width"_a = 3);
        draw_label(draw, entry[0], corners, color);
        ++ii;
    }
    return image;
}

}  // namespace

const FunctionSpec draw_masks_on_image_spec{
    "draw_masks_on_image",
    "image, masks",
    nullptr,
    draw_masks_on_image,
};

const FunctionSpec img_bbx_drawing_spec{
    "img_bbx_drawing",
    "image, mask_dict",
    "Draws bounding boxes on a PIL image.\n"
    "\n"
    "Args:\n"
    "    image: the frame as a PIL image.\n"
    "    mask_dict: box key -> two-dimensional mask; each mask is tinted, boxed and labelled with its key.\n"
    "\n"
    "Returns:\n"
    "    A new RGBA image.",
    img_bbx_drawing,
};

}  // namespace vexo
