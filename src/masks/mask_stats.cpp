/*
 * Reads masks into buffers and measures them: plain_masks_of_one_shape calls plain_mask per item,
 * which calls stats_of, and a nullopt at any step is passed straight up.
 */
#include "masks/mask_stats.h"

namespace vexo::masks {

std::optional<MaskStats> stats_of(const kernels::MaskView& mask, Moments moments) {
    MaskStats stats;
    // Must run first, since the area and moments passes below look only inside these bounds.
    if (!kernels::nonzero_bounds(mask, stats.bounds)) return std::nullopt;
    stats.area = kernels::nonzero_count(mask, stats.bounds);
    if (moments == Moments::Compute) {
        kernels::FirstMoments m;
        // A failed moments pass leaves only `moments` empty; area and bounds still stand.
        if (kernels::first_moments(mask, stats.bounds, m)) stats.moments = m;
    }
    return stats;
}

std::optional<PlainMask> plain_mask(py::handle mask, Moments moments) {
    auto buffer = MaskBuffer::of(mask);
    if (!buffer) return std::nullopt;
    auto stats = stats_of(buffer->view(), moments);
    if (!stats) return std::nullopt;
    return PlainMask{std::move(*buffer), *stats};
}

py::tuple window_of(const kernels::Bounds& bounds) {
    const auto span = [](std::size_t begin, std::size_t end) {
        // Ends are exclusive: row_begin 2 and row_end 5 select rows 2, 3 and 4.
        return py::slice(static_cast<Py_ssize_t>(begin), static_cast<Py_ssize_t>(end), 1);
    };
    return py::make_tuple(span(bounds.row_begin, bounds.row_end), span(bounds.col_begin, bounds.col_end));
}

std::optional<std::vector<PlainMask>> plain_masks_of_one_shape(const std::vector<py::object>& items, Moments moments) {
    std::vector<PlainMask> masks;
    masks.reserve(items.size());
    for (const auto& item : items) {
        auto mask = plain_mask(item, moments);
        // Element types may differ here; only shapes are compared. Empty `items` gives an empty
        // vector, not nullopt.
        if (!mask || (!masks.empty() && mask->buffer.shape() != masks.front().buffer.shape())) return std::nullopt;
        masks.push_back(std::move(*mask));
    }
    return masks;
}

}  // namespace vexo::masks
