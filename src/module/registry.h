// What a public name of the module is made of, and the ordered list of them.
#pragma once

#include <pybind11/pybind11.h>

namespace vexo {

namespace py = pybind11;

inline constexpr Py_ssize_t kMaxParams = 16;

// The bound arguments of one call, one borrowed object per parameter, in
// parameter order (defaults already filled in).
class Args {
public:
    Args(PyObject* const* slots, Py_ssize_t count) : slots_(slots), count_(count) {}
    py::handle operator[](Py_ssize_t i) const { return slots_[i]; }
    Py_ssize_t size() const { return count_; }

private:
    PyObject* const* slots_;
    Py_ssize_t count_;
};

// A body gets the bound arguments and returns the result; any failure leaves
// it as a C++ exception (py::error_already_set or a pybind11 builtin error).
using Body = py::object (*)(const Args&);

struct FunctionSpec {
    const char* qualname;  // "initializer", "VideoProcessor.crop_video_to_frames"
    const char* params;    // parameter list in the host's own syntax, defaults and annotations included
    const char* doc;       // documentation text, or nullptr
    Body body;
};

enum class ClassKind { DataClass, Plain };

struct ClassSpec {
    const char* name;
    ClassKind kind;
    const char* fields;                  // data classes: annotated fields with their defaults
    const FunctionSpec* const* methods;  // null-terminated, in definition order
};

// Every public name, declared from the ordered list.
#define VEXO_CLASS(name) extern const ClassSpec name##_class;
#define VEXO_FUNCTION(name) extern const FunctionSpec name##_spec;
#include "module/registry.def"
#undef VEXO_CLASS
#undef VEXO_FUNCTION

}  // namespace vexo
