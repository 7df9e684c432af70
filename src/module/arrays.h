// Raw views of NumPy arrays for the kernels' fast paths.
#pragma once

#include <optional>
#include <vector>

#include "kernels/masks.h"
#include "module/registry.h"

namespace vexo {

// A read-only buffer of a plain C-contiguous ndarray (exact type) holding
// bool, uint8, float32 or float64 in native byte order, seen as a mask of
// rows = product of the leading dimensions and cols = the last dimension.
class MaskBuffer {
public:
    // nullopt when `array` is anything else: the caller takes the NumPy path.
    static std::optional<MaskBuffer> of(py::handle array);

    MaskBuffer(MaskBuffer&& other) noexcept;
    MaskBuffer& operator=(MaskBuffer&&) = delete;
    MaskBuffer(const MaskBuffer&) = delete;
    ~MaskBuffer();

    const kernels::MaskView& view() const { return view_; }
    const std::vector<Py_ssize_t>& shape() const { return shape_; }

    // Same element type and shape: products need no broadcasting.
    bool matches(const MaskBuffer& other) const { return view_.type == other.view_.type && shape_ == other.shape_; }

private:
    MaskBuffer() = default;
    Py_buffer buffer_{};
    bool held_ = false;
    kernels::MaskView view_{};
    std::vector<Py_ssize_t> shape_;
};

// np.zeros((rows, cols)) whose cells are written straight into its buffer. A
// cell outside the shape goes through the host's item assignment, which raises
// NumPy's IndexError, as `matrix[row, col] = value` would.
class ZeroMatrix {
public:
    ZeroMatrix(std::size_t rows, std::size_t cols);
    ZeroMatrix(const ZeroMatrix&) = delete;
    ZeroMatrix& operator=(const ZeroMatrix&) = delete;
    ~ZeroMatrix();

    void set(std::size_t row, std::size_t col, double value);
    void set(std::size_t row, std::size_t col, py::handle value);
    const py::object& array() const { return array_; }

private:
    py::object array_;
    std::size_t rows_, cols_;
    Py_buffer buffer_{};
    bool held_ = false;
};

// np.count_nonzero(array), counted natively for plain masks (same result type).
py::object count_nonzero(py::handle array);

// int(np.count_nonzero(mask)): a mask's pixel count as a host int.
py::object pixel_count(py::handle mask);

// "Box0", "Box1", ... -> the masks in iteration order.
py::dict masks_by_position(py::handle masks);

// key -> pixel_count(mask) for every entry of a mask mapping, in its order.
py::dict pixel_counts(const py::dict& masks_dict);

}  // namespace vexo
