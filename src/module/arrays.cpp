// Buffer adapter: mask buffers and the zero matrix, read and written through raw CPython buffer calls.
#include "module/arrays.h"

#include <cstring>

#include "module/runtime.h"

namespace vexo {
namespace {

std::optional<kernels::ElementType> element_type(const Py_buffer& b) {
    const char* format = element_format(b);
    if (std::strcmp(format, "?") == 0 && b.itemsize == 1) return kernels::ElementType::Bool;
    if (std::strcmp(format, "B") == 0 && b.itemsize == 1) return kernels::ElementType::UInt8;
    if (std::strcmp(format, "f") == 0 && b.itemsize == 4) return kernels::ElementType::Float32;
    if (std::strcmp(format, "d") == 0 && b.itemsize == 8) return kernels::ElementType::Float64;
    return std::nullopt;
}

// The float64 cells of a new rows x cols matrix, when it is a plain array of that shape.
std::optional<ArrayBuffer<double>> matrix_cells(py::handle array, std::size_t rows, std::size_t cols) {
    auto cells = ArrayBuffer<double>::of(array, true);
    if (cells && cells->ndim() == 2 && cells->dim(0) == rows && cells->dim(1) == cols) return cells;
    return std::nullopt;
}

}  // namespace

std::optional<MaskBuffer> MaskBuffer::of(py::handle array) {
    auto held = HeldBuffer::of(array, PyBUF_RECORDS_RO);
    if (!held) return std::nullopt;
    MaskBuffer mask(std::move(*held));
    const Py_buffer& b = mask.buffer_.get();
    const auto type = element_type(b);
    if (!type || b.ndim < 1 || !PyBuffer_IsContiguous(&b, 'C')) return std::nullopt;
    mask.shape_.assign(b.shape, b.shape + b.ndim);
    const auto cols = static_cast<std::size_t>(b.shape[b.ndim - 1]);
    const auto count = static_cast<std::size_t>(b.len / b.itemsize);
    mask.view_ = {b.buf, *type, cols ? count / cols : 0, cols};
    return mask;
}

ZeroMatrix::ZeroMatrix(std::size_t rows, std::size_t cols)
    : array_(global("np").attr("zeros")(py::make_tuple(rows, cols))),
      rows_(rows),
      cols_(cols),
      cells_(matrix_cells(array_, rows, cols)) {}

void ZeroMatrix::set(std::size_t row, std::size_t col, double value) {
    if (cells_ && row < rows_ && col < cols_) {
        cells_->data()[row * cols_ + col] = value;
        return;
    }
    set(row, col, py::float_(value));
}

void ZeroMatrix::set(std::size_t row, std::size_t col, py::handle value) {
    if (PyObject_SetItem(array_.ptr(), py::make_tuple(row, col).ptr(), value.ptr()) < 0) throw_pending();
}

py::object count_nonzero(py::handle array) {
    if (auto mask = MaskBuffer::of(array)) return count_scalar(kernels::nonzero_count(mask->view()));
    return global("np").attr("count_nonzero")(array);
}

py::object pixel_count(py::handle mask) {
    if (auto buffer = MaskBuffer::of(mask)) return py::int_(kernels::nonzero_count(buffer->view()));
    return steal(PyNumber_Long(count_nonzero(mask).ptr()));
}

py::dict masks_by_position(py::handle masks) {
    py::dict masks_dict;
    std::size_t position = 0;
    for (py::handle mask : masks) masks_dict[cat("Box", position++)] = mask;
    return masks_dict;
}

py::dict pixel_counts(const py::dict& masks_dict) {
    py::dict areas;
    // Walks a list of (key, mask) pairs of its own: counting can run the masks'
    // code, which must not find the walk holding borrowed entries of the dict.
    const py::list items = py::reinterpret_steal<py::list>(steal(PyDict_Items(masks_dict.ptr())).release());
    for (py::handle item : items) {
        areas[PyTuple_GET_ITEM(item.ptr(), 0)] = pixel_count(PyTuple_GET_ITEM(item.ptr(), 1));
    }
    return areas;
}

}  // namespace vexo
