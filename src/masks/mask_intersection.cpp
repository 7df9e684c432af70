// Pairwise mask intersections: the percentage of one mask that another covers.
//
// The counts are those of np.count_nonzero(mask1 * mask2). Plain arrays of
// one element type and shape are counted straight from their buffers (and, for
// a whole MaskDict, only inside the overlap of the masks' bounding boxes);
// everything else goes through NumPy as written.
#include <optional>
#include <vector>

#include "masks/mask_intersection.h"

#include "module/arrays.h"
#include "module/runtime.h"

namespace vexo {
namespace {

std::optional<std::size_t> native_product_count(py::handle mask1, py::handle mask2) {
    auto a = MaskBuffer::of(mask1);
    if (!a) return std::nullopt;
    auto b = MaskBuffer::of(mask2);
    if (!b || !a->matches(*b)) return std::nullopt;
    return kernels::product_nonzero_count(a->view(), b->view(), kernels::full_bounds(a->view()));
}

py::object intersection_count(py::handle mask1, py::handle mask2) {
    if (auto count = native_product_count(mask1, mask2)) return count_scalar(*count);
    return count_nonzero(mask1 * mask2);
}

// `count / area * 100 if area > 0 else 0`, in the host's arithmetic.
py::object share(py::handle count, py::handle area) {
    if (!compare(area, py::int_(0), Py_GT)) return py::int_(0);
    return count / area * py::int_(100);
}

py::object calculate_masks_intersection(const Args& a) {
    py::object intersection = intersection_count(a[0], a[1]);
    py::object mask1_area = count_nonzero(a[0]);
    return share(intersection, mask1_area);
}

py::object calculate_masks_intersection_new(const Args& a) {
    py::object intersection = intersection_count(a[0], a[1]);
    return py::make_tuple(share(intersection, a[2]), share(intersection, a[3]));
}

// ---- intersection_between_masks ------------------------------------------

// share() of a count for the usual area objects (int, float) without
// host arithmetic (NumPy divides both as float64); nullopt for anything else.
std::optional<double> fast_share(std::size_t count, py::handle area) {
    std::optional<double> value = exact_float_value(area);
    if (!value) value = exact_int_as_double(area);
    if (!value) return std::nullopt;
    return *value > 0 ? static_cast<double>(count) / *value * 100.0 : 0.0;
}

// The table's cells, written natively where the share is a plain number.
class IntersectionTable {
public:
    explicit IntersectionTable(std::size_t n) : cells_(n, n) {}

    void set(std::size_t row, std::size_t col, py::handle value) { cells_.set(row, col, value); }

    // Stores count's share of `area` in (row, col), natively when the area is a plain number.
    void set_share(std::size_t row, std::size_t col, std::size_t count, py::handle area) {
        if (auto value = fast_share(count, area)) {
            cells_.set(row, col, *value);
        } else {
            set(row, col, share(count_scalar(count), area));
        }
    }

    py::object frame(py::handle keys) const {
        return global("pd").attr("DataFrame")(cells_.array(), "index"_a = keys, "columns"_a = keys);
    }

private:
    ZeroMatrix cells_;
};

// Area of each key: the given mapping when it is truthy, else counted from the mask.
std::vector<py::object> mask_areas(py::handle masks_dict, const py::list& keys, py::handle given) {
    std::vector<py::object> areas;
    areas.reserve(keys.size());
    const bool use_given = truthy(given);
    for (py::handle key : keys) areas.push_back(use_given ? given[key] : count_nonzero(masks_dict[key]));
    return areas;
}

// Row i is compared with the masks before it unless its area is known and 1 pixel or less.
std::vector<bool> computed_rows(const std::vector<py::object>& areas) {
    std::vector<bool> rows;
    for (const auto& area : areas) rows.push_back(area.is_none() || !compare(area, py::int_(1), Py_LE));
    return rows;
}

// The masks of every key as plain buffers of one type and shape, each with a
// rectangle holding its nonzero elements.
struct PlainMasks {
    std::vector<MaskBuffer> buffers;
    std::vector<kernels::Bounds> bounds;
};

// The masks of `keys`, or nullopt when any mask needs the NumPy path (a
// floating-point mask holding NaN or infinity among them). `reach`, when
// given, holds per key a rectangle known to contain every nonzero element of
// its mask, which spares the bounds pass.
std::optional<PlainMasks> plain_masks(py::handle masks_dict, const py::list& keys, const MaskReach* reach) {
    if (!py::isinstance<py::dict>(masks_dict)) return std::nullopt;
    PlainMasks masks;
    for (py::handle key : keys) {
        const auto value = stored_item(masks_dict, key);
        if (!value) return std::nullopt;
        auto buffer = MaskBuffer::of(*value);
        if (!buffer || (!masks.buffers.empty() && !buffer->matches(masks.buffers.front()))) return std::nullopt;
        kernels::Bounds bounds;
        if (reach) {
            bounds = (*reach)[masks.buffers.size()];
        } else if (!kernels::nonzero_bounds(buffer->view(), bounds)) {
            return std::nullopt;
        }
        masks.buffers.push_back(std::move(*buffer));
        masks.bounds.push_back(bounds);
    }
    return masks;
}

void fill_natively(IntersectionTable& table, const PlainMasks& masks, const std::vector<py::object>& areas,
                   const std::vector<bool>& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i]) continue;
        for (std::size_t j = 0; j < i; ++j) {
            const auto region = kernels::overlap(masks.bounds[i], masks.bounds[j]);
            const auto count = kernels::product_nonzero_count(masks.buffers[i].view(), masks.buffers[j].view(), region);
            table.set_share(i, j, count, areas[i]);
            table.set_share(j, i, count, areas[j]);
        }
    }
}

void fill_by_calls(IntersectionTable& table, py::handle pair_function, py::handle masks_dict, const py::list& keys,
                   const std::vector<py::object>& areas, const std::vector<bool>& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i]) continue;
        for (std::size_t j = 0; j < i; ++j) {
            py::object result = pair_function(masks_dict[keys[i]], masks_dict[keys[j]], areas[i], areas[j]);
            const auto results = unpack(result, 2);
            table.set(i, j, results[0]);
            table.set(j, i, results[1]);
        }
    }
}

}  // namespace

py::object intersection_table(py::handle masks_dict, py::handle processed_mask_areas, const MaskReach* reach) {
    // A copy of our own: the mapping's code runs while the table is filled and may change its key list.
    const py::list keys = list_of(masks_dict.attr("keys")());
    const std::size_t n = keys.size();
    if (reach && reach->size() != n) reach = nullptr;
    IntersectionTable table(n);
    const auto areas = mask_areas(masks_dict, keys, processed_mask_areas);
    const auto rows = computed_rows(areas);

    py::object pair_function = global("calculate_masks_intersection_new");
    std::optional<PlainMasks> masks;
    if (is_own_function(pair_function, calculate_masks_intersection_new_spec))
        masks = plain_masks(masks_dict, keys, reach);
    if (masks) {
        fill_natively(table, *masks, areas, rows);
    } else {
        fill_by_calls(table, pair_function, masks_dict, keys, areas, rows);
    }
    return table.frame(keys);
}

namespace {

py::object intersection_between_masks(const Args& a) { return intersection_table(a[0], a[1], nullptr); }

}  // namespace

const FunctionSpec calculate_masks_intersection_spec{
    "calculate_masks_intersection",
    "mask1, mask2",
    nullptr,
    calculate_masks_intersection,
};

const FunctionSpec calculate_masks_intersection_new_spec{
    "calculate_masks_intersection_new",
    "mask1, mask2, mask_area_1, mask_area_2",
    nullptr,
    calculate_masks_intersection_new,
};

const FunctionSpec intersection_between_masks_spec{
    "intersection_between_masks",
    "masks_dict, processed_mask_areas=None",
    "Calculate intersection percentages between masks.",
    intersection_between_masks,
};

}  // namespace vexo
