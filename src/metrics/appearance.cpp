// Appearance vectors: each masked object is cut out of its frame, its
// contrast lifted, everything outside the mask blacked out, and the result run
// through the image encoder of the caller's predictor.
//
// Only the mask's positive elements' count and rectangle are needed from the
// whole frame; plain masks give them in one native pass, and all later work
// (crop, contrast, composite) happens on the crop rectangle.
#include "metrics/appearance.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "kernels/masks.h"
#include "module/arrays.h"
#include "module/runtime.h"

namespace vexo {
namespace {

constexpr int kTableSize = 256;
constexpr std::size_t kMinPixels = 10;
constexpr int kCropGamma = 10;
constexpr int kEncoderSide = 256;

// ---- enhance_dark_text -----------------------------------------------------

// uint8 table of int(((i / 255.0) ** inv_gamma) * 255) for i = 0 .. 255.
py::object gamma_table(py::handle inv_gamma) {
    py::object np = global("np");
    if (const auto exponent = exact_float_value(inv_gamma)) {
        if (std::isfinite(*exponent) && *exponent > 0) {
            // The host's float power is C pow() for these operands, and the
            // products lie in [0, 255], where the cast truncates as NumPy's does.
            py::list entries;
            for (int i = 0; i < kTableSize; ++i)
                entries.append(static_cast<std::uint8_t>(std::pow(i / 255.0, *exponent) * 255));
            return np.attr("array")(entries, "dtype"_a = "uint8");
        }
    }
    py::list entries;
    const py::float_ scale(255.0);
    for (int i = 0; i < kTableSize; ++i) entries.append(power(py::int_(i) / scale, inv_gamma) * py::int_(255));
    return np.attr("array")(entries).attr("astype")("uint8");
}

py::object enhance_dark_text(const Args& a) {
    py::handle image_pil = a[0], gamma = a[1];
    py::object cv2 = global("cv2");
    py::object rgb = global("np").attr("array")(image_pil);
    py::object bgr = cv2.attr("cvtColor")(rgb, cv2.attr("COLOR_RGB2BGR"));
    py::object gray = cv2.attr("cvtColor")(bgr, cv2.attr("COLOR_BGR2GRAY"));
    py::object inv_gamma = py::float_(1.0) / gamma;
    gray = cv2.attr("LUT")(gray, gamma_table(inv_gamma));
    gray = cv2.attr("equalizeHist")(gray);
    return global("Image").attr("fromarray")(gray);
}

// ---- generate_sam2_image_features -------------------------------------------

// Where a mask's positive elements lie: x1, x2 the smallest and largest
// column, y1, y2 the smallest and largest row.
struct Extent {
    py::object x1, x2, y1, y2;
};

// nullopt when the mask has fewer than kMinPixels positive elements.
std::optional<Extent> positive_extent(py::handle mask) {
    if (auto buffer = MaskBuffer::of(mask); buffer && buffer->shape().size() == 2) {
        kernels::Bounds bounds;
        if (kernels::positive_extent(buffer->view(), bounds) < kMinPixels) return std::nullopt;
        return Extent{py::int_(bounds.col_begin), py::int_(bounds.col_end - 1), py::int_(bounds.row_begin),
                      py::int_(bounds.row_end - 1)};
    }
    py::object where = global("np").attr("where")(compared(mask, py::int_(0), Py_GT));
    const auto indices = unpack(where, 2);  // rows, columns
    if (py::len(indices[0]) == 0 || py::len(indices[1]) < kMinPixels) return std::nullopt;
    return Extent{indices[1].attr("min")(), indices[1].attr("max")(), indices[0].attr("min")(),
                  indices[0].attr("max")()};
}

// Runs `body` inside `with manager:`. The managers used here (no_grad) never
// swallow an error, so a failure always travels on after __exit__.
template <class F>
decltype(auto) inside(py::object manager, F&& body) {
    manager.attr("__enter__")();
    try {
        decltype(auto) result = std::forward<F>(body)();
        manager.attr("__exit__")(py::none(), py::none(), py::none());
        return result;
    } catch (py::error_already_set& error) {
        py::object trace = error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::none();
        manager.attr("__exit__")(error.type(), error.value(), trace);
        throw;
    }
}

// The device the crops are encoded on: the CUDA device when PyTorch has one, else the CPU.
py::str encoder_device() {
    return truthy(global("torch").attr("cuda").attr("is_available")()) ? py::str("cuda") : py::str("cpu");
}

// The object cut out of the frame, grey, on black, as an RGB image.
py::object masked_crop(py::handle image, py::handle mask, const Extent& e) {
    py::object Image = global("Image");
    py::object cropped_image = image.attr("crop")(py::make_tuple(e.x1, e.y1, e.x2, e.y2));
    py::object scaled = window(mask, e.y1, e.y2, e.x1, e.x2) * py::int_(255);
    py::object mask_image = Image.attr("fromarray")(scaled.attr("astype")(global("np").attr("uint8")));
    py::object gray = global("enhance_dark_text")(cropped_image.attr("convert")("RGB"), "gamma"_a = kCropGamma);
    py::object size = gray.attr("size");
    mask_image = mask_image.attr("resize")(size);
    py::object black = Image.attr("new")("RGB", size, py::make_tuple(0, 0, 0));
    return Image.attr("composite")(gray, black, mask_image.attr("convert")("1"));
}

// The encoder's feature map of the crop, averaged over its two spatial dimensions.
py::object appearance_vector(py::handle crop, py::handle image_predictor, py::handle device) {
    py::object transforms = global("transforms");
    py::object tensor = transforms.attr("ToTensor")()(crop).attr("unsqueeze")(0).attr("to")(device);
    py::list steps;
    steps.append(transforms.attr("Resize")(py::make_tuple(kEncoderSide, kEncoderSide)));
    tensor = transforms.attr("Compose")(steps)(tensor);
    py::object pooled = inside(global("torch").attr("no_grad")(), [&] {
        py::object features = image_predictor.attr("model").attr("image_encoder")(tensor);
        return py::object(features["vision_features"].attr("mean")("dim"_a = py::make_tuple(2, 3)));
    });
    return pooled.attr("squeeze")(0);
}

py::object generate_sam2_image_features(const Args& a) {
    py::handle image = a[0], masks = a[1], image_predictor = a[2];
    image_predictor.attr("set_image")(global("np").attr("array")(image.attr("convert")("RGB")));
    py::list features;
    std::optional<py::str> device;
    for (py::handle mask : list_of(masks)) {
        const auto extent = positive_extent(mask);
        if (!extent) {
            features.append(py::none());
            continue;
        }
        py::object crop = masked_crop(image, mask, *extent);
        if (!device) device = encoder_device();
        features.append(appearance_vector(crop, image_predictor, *device));
    }
    return features;
}

// ---- cosine_scores_cal -------------------------------------------------------

struct ValidEntries {
    py::list indices, vectors;
};

ValidEntries valid_entries(const py::list& features) {
    ValidEntries valid;
    for (std::size_t i = 0; i < features.size(); ++i) {
        py::object vector = features[i];
        if (vector.is_none()) continue;
        valid.indices.append(i);
        valid.vectors.append(vector);
    }
    return valid;
}

py::object host_rows(const py::list& vectors) {
    return global("torch").attr("stack")(vectors).attr("cpu")().attr("numpy")();
}

py::object cosine_scores_cal(const Args& a) { return cosine_score_matrix(a[0], a[1]); }

}  // namespace

py::object cosine_score_matrix(py::handle image_features_new, py::handle image_features_old) {
    const py::list old_features = list_of(image_features_old);
    const py::list new_features = list_of(image_features_new);
    const ValidEntries valid_old = valid_entries(old_features), valid_new = valid_entries(new_features);
    py::object np = global("np");
    py::object result = np.attr("full")(py::make_tuple(new_features.size(), old_features.size()), -INFINITY);
    if (valid_old.vectors.empty() || valid_new.vectors.empty()) return result;
    py::object old_rows = host_rows(valid_old.vectors);
    py::object new_rows = host_rows(valid_new.vectors);
    py::object scores = global("cosine_similarity")(new_rows, old_rows);
    py::object cells = np.attr("ix_")(valid_new.indices, valid_old.indices);
    result[cells] = scores;
    return result;
}

const FunctionSpec enhance_dark_text_spec{
    "enhance_dark_text",
    "image_pil, gamma=1.5",
    R"(Enhance dark text on bright pig body.

    Args:
        image_pil: RGB Pillow image.
        gamma: gamma of the lookup table applied to the grey image (> 1 lifts dark values).

    Returns:
        A new grey ("L") Pillow image of the same size, gamma-corrected and
        histogram-equalised.)",
    enhance_dark_text,
};

const FunctionSpec generate_sam2_image_features_spec{
    "generate_sam2_image_features",
    R"(image: "Image.Image", masks: "np.ndarray", image_predictor)",
    R"(Extract SAM image features for masked regions in the input image.

    Args:
        image: the frame as a Pillow image.
        masks: one two-dimensional mask per object, of the image's height x width.
        image_predictor: the caller's image predictor; set_image gets the frame once,
            and its model.image_encoder encodes every masked crop.

    Returns:
        One entry per mask, in order: a one-dimensional tensor (the encoder's
        "vision_features" averaged over both spatial dimensions), or None for a
        mask with fewer than 10 pixels.

    Device: the crops are encoded on the CUDA device when PyTorch has one, and on
    the CPU otherwise, so the step also runs on machines without a GPU; the
    vectors stay on that device.)",
    generate_sam2_image_features,
};

const FunctionSpec cosine_scores_cal_spec{
    "cosine_scores_cal",
    "image_features_new, image_features_old",
    nullptr,
    cosine_scores_cal,
};

}  // namespace vexo
