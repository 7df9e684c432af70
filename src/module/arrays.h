// Raw views of NumPy arrays for the kernels' fast paths.
// Buffer adapter: the raw CPython buffer calls of the bodies' fast paths live here.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "kernels/masks.h"
#include "module/runtime.h"

namespace vexo {

// The buffer of an ndarray (exact type) taken with the given PyBUF_ flags,
// released when the holder goes.
class HeldBuffer {
public:
    // nullopt when `array` is no ndarray or refuses the request.
    static std::optional<HeldBuffer> of(py::handle array, int flags) {
        if (Py_TYPE(array.ptr()) != ndarray_type()) return std::nullopt;
        HeldBuffer held;
        if (PyObject_GetBuffer(array.ptr(), &held.buffer_, flags) < 0) {
            PyErr_Clear();
            return std::nullopt;
        }
        held.held_ = true;
        return held;
    }

    HeldBuffer(HeldBuffer&& other) noexcept : buffer_(other.buffer_), held_(other.held_) { other.held_ = false; }
    HeldBuffer& operator=(HeldBuffer&&) = delete;
    HeldBuffer(const HeldBuffer&) = delete;
    ~HeldBuffer() {
        if (held_) PyBuffer_Release(&buffer_);
    }

    const Py_buffer& get() const { return buffer_; }

private:
    HeldBuffer() = default;
    Py_buffer buffer_{};
    bool held_ = false;
};

// A read-only buffer of a plain C-contiguous ndarray (exact type) holding
// bool, uint8, float32 or float64 in native byte order, seen as a mask of
// rows = product of the leading dimensions and cols = the last dimension.
class MaskBuffer {
public:
    // nullopt when `array` is anything else: the caller takes the NumPy path.
    static std::optional<MaskBuffer> of(py::handle array);

    const kernels::MaskView& view() const { return view_; }
    const std::vector<Py_ssize_t>& shape() const { return shape_; }

    // Same element type and shape: products need no broadcasting.
    bool matches(const MaskBuffer& other) const { return view_.type == other.view_.type && shape_ == other.shape_; }

private:
    explicit MaskBuffer(HeldBuffer buffer) : buffer_(std::move(buffer)) {}
    HeldBuffer buffer_;
    kernels::MaskView view_{};
    std::vector<Py_ssize_t> shape_;
};

// np.count_nonzero(array), counted natively for plain masks (same result type).
py::object count_nonzero(py::handle array);

// int(np.count_nonzero(mask)): a mask's pixel count as a host int.
py::object pixel_count(py::handle mask);

// "Box0", "Box1", ... -> the masks in iteration order.
py::dict masks_by_position(py::handle masks);

// key -> pixel_count(mask) for every entry of a mask mapping, in its order.
py::dict pixel_counts(const py::dict& masks_dict);

// The struct-module format of a buffer's elements without a native byte-order
// prefix ("=", "@" or "<", all native on the little-endian hosts served).
inline const char* element_format(const Py_buffer& b) {
    const char* format = b.format ? b.format : "B";
    if (*format == '=' || *format == '@' || *format == '<') ++format;
    return format;
}

template <class T>
constexpr const char* buffer_format();
template <>
constexpr const char* buffer_format<std::int32_t>() { return "i"; }
template <>
constexpr const char* buffer_format<double>() { return "d"; }
template <>
constexpr const char* buffer_format<std::uint8_t>() { return "B"; }
template <>
constexpr const char* buffer_format<bool>() { return "?"; }

// The elements of a C-contiguous ndarray (exact type) of element type T in
// native byte order, held while the view lives.
template <class T>
class ArrayBuffer {
public:
    // nullopt for anything else (the caller takes the literal path).
    static std::optional<ArrayBuffer> of(py::handle array, bool writable = false) {
        const int flags = PyBUF_FORMAT | PyBUF_ND | PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0);
        auto held = HeldBuffer::of(array, flags);
        if (!held) return std::nullopt;
        const Py_buffer& b = held->get();
        if (std::strcmp(element_format(b), buffer_format<T>()) != 0 || b.itemsize != sizeof(T)) return std::nullopt;
        return ArrayBuffer(std::move(*held));
    }

    T* data() const { return static_cast<T*>(buffer_.get().buf); }
    int ndim() const { return buffer_.get().ndim; }
    std::size_t dim(int i) const { return static_cast<std::size_t>(buffer_.get().shape[i]); }
    std::size_t size() const { return static_cast<std::size_t>(buffer_.get().len) / sizeof(T); }

private:
    explicit ArrayBuffer(HeldBuffer buffer) : buffer_(std::move(buffer)) {}
    HeldBuffer buffer_;
};

// The cells of a 2-D ndarray (exact type) of float64 in native byte order,
// laid out with any strides (a table's values array often is a transposed
// view), held while the view lives.
class Float64Grid {
public:
    // nullopt for anything else (the caller takes the literal path).
    static std::optional<Float64Grid> of(py::handle array) {
        auto held = HeldBuffer::of(array, PyBUF_RECORDS_RO);
        if (!held) return std::nullopt;
        const Py_buffer& b = held->get();
        if (b.ndim != 2 || b.itemsize != sizeof(double) || std::strcmp(element_format(b), "d") != 0) return std::nullopt;
        return Float64Grid(std::move(*held));
    }

    Py_ssize_t rows() const { return buffer_.get().shape[0]; }
    Py_ssize_t cols() const { return buffer_.get().shape[1]; }
    double at(Py_ssize_t r, Py_ssize_t c) const {
        const Py_buffer& b = buffer_.get();
        const char* cell = static_cast<const char*>(b.buf) + r * b.strides[0] + c * b.strides[1];
        double value;
        std::memcpy(&value, cell, sizeof value);
        return value;
    }

private:
    explicit Float64Grid(HeldBuffer buffer) : buffer_(std::move(buffer)) {}
    HeldBuffer buffer_;
};

// A new bytes object of `size` bytes, to be filled through `data` before it is shared.
struct NewBytes {
    py::object bytes;
    std::uint8_t* data;
};
inline NewBytes new_bytes(Py_ssize_t size) {
    py::object bytes = steal(PyBytes_FromStringAndSize(nullptr, size));
    return {bytes, reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr()))};
}

// np.zeros((rows, cols)) whose cells are written straight into its buffer. A
// cell outside the shape goes through the host's item assignment, which raises
// NumPy's IndexError, as `matrix[row, col] = value` would.
class ZeroMatrix {
public:
    ZeroMatrix(std::size_t rows, std::size_t cols);

    void set(std::size_t row, std::size_t col, double value);
    void set(std::size_t row, std::size_t col, py::handle value);
    const py::object& array() const { return array_; }

private:
    py::object array_;
    std::size_t rows_, cols_;
    std::optional<ArrayBuffer<double>> cells_;  // nullopt: every cell goes through item assignment
};

// A new C-contiguous array of the given shape and NumPy dtype name, zeroed or not.
inline py::object new_array(py::tuple shape, const char* dtype, bool zeroed) {
    py::object np = global("np");
    return np.attr(zeroed ? "zeros" : "empty")(shape, "dtype"_a = np.attr(dtype));
}

// A bool or uint8 mask whose length-1 axes squeeze away to a height x width
// frame laid out as `view().rows` x `view().cols`; nullopt for anything else.
inline std::optional<MaskBuffer> byte_frame(py::handle mask) {
    auto buffer = MaskBuffer::of(mask);
    if (!buffer) return std::nullopt;
    const auto type = buffer->view().type;
    if (type != kernels::ElementType::Bool && type != kernels::ElementType::UInt8) return std::nullopt;
    const auto& shape = buffer->shape();
    std::size_t wide_axes = 0;
    for (Py_ssize_t extent : shape) wide_axes += extent != 1;
    if (wide_axes != 2 || shape.back() == 1) return std::nullopt;
    return buffer;
}

}  // namespace vexo
