// What a body needs from the host at call time: names of the module namespace,
// the built-ins bound at import, printing, text building and error plumbing,
// and the host operations pybind11 does not spell as the host evaluates them.
// Bodies outside src/module make no raw CPython call: a missing operation is
// added here, once, with its reference and error handling.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "module/registry.h"

namespace vexo {

using namespace pybind11::literals;

// Throws the pending host exception as a C++ exception.
[[noreturn]] inline void throw_pending() { throw py::error_already_set(); }

// Takes ownership of a new reference returned by the C API; null means an error is pending.
inline py::object steal(PyObject* result) {
    if (result == nullptr) throw_pending();
    return py::reinterpret_steal<py::object>(result);
}

// The object bound to `name` right now: the module namespace first, then the
// host's built-ins; NameError when neither has it.
py::object global(const char* name);

// True when `candidate` is this module's own function built from `spec`
// (a caller may have replaced the namespace entry).
bool is_own_function(py::handle candidate, const FunctionSpec& spec);

// True when `method` is the module's own function `spec` bound to `self`.
bool is_own_method_of(py::handle method, py::handle self, const FunctionSpec& spec);

// The host built-ins the bodies call directly, bound once at import.
struct Builtins {
    py::handle print, sorted, max, enumerate, map, open, zip, sum, any, min, round, range;
};
const Builtins& builtins();

// numpy.ndarray as imported at load time, for exact-type checks of fast paths.
PyTypeObject* ndarray_type();

// True when `candidate` is the function cv2.<name> as imported (a caller may
// have replaced the namespace's cv2 or the function inside it).
bool is_imported_cv2_function(py::handle candidate, const char* name);

// True when `candidate` is supervision's mask_to_xyxy as imported.
bool is_imported_mask_to_xyxy(py::handle candidate);

// A count of the type np.count_nonzero(mask) returns in the running NumPy
// (a host int in older releases, numpy.intp in newer ones), so that arithmetic
// on it promotes as the NumPy expression would.
py::object count_scalar(std::size_t value);

template <class... Items>
void print(Items&&... items) {
    builtins().print(std::forward<Items>(items)...);
}

// The host's text form of a value (str()).
inline py::str to_text(py::handle value) { return py::str(value); }
inline py::str to_text(const char* value) { return py::str(value); }
inline py::str to_text(std::string_view value) { return py::str(value.data(), value.size()); }
inline py::str to_text(const std::string& value) { return py::str(value); }
template <class Int>
    requires std::is_integral_v<Int>
py::str to_text(Int value) {
    return py::str(py::int_(value));
}
inline py::str to_text(double value) { return py::str(py::float_(value)); }

// Concatenates the text forms of the pieces, as "a" + str(b) + "c" would.
template <class... Pieces>
py::str cat(const Pieces&... pieces) {
    py::tuple parts = py::make_tuple(to_text(pieces)...);
    return py::str("").attr("join")(parts);
}

// ---- Errors ------------------------------------------------------------------

// Raises `type(message)` in the host.
[[noreturn]] inline void raise_error(py::handle type, const py::str& message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw_pending();
}

// The name of `value`'s type as the host's own messages show it (at most 200 characters).
inline py::str type_name(py::handle value) {
    constexpr std::size_t kShownLength = 200;
    return to_text(std::string_view(Py_TYPE(value.ptr())->tp_name).substr(0, kShownLength));
}

// ---- Types -------------------------------------------------------------------

// Exact type tests: a subclass (bool for int, numpy.float64 for float) does not count.
inline bool is_exact_int(py::handle value) { return PyLong_CheckExact(value.ptr()); }
inline bool is_exact_float(py::handle value) { return PyFloat_CheckExact(value.ptr()); }
inline bool is_exact_str(py::handle value) { return PyUnicode_CheckExact(value.ptr()); }
inline bool is_exact_list(py::handle value) { return PyList_CheckExact(value.ptr()); }
inline bool has_exact_type(py::handle value, py::handle type) {
    return Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(type.ptr());
}

// isinstance(value, type) decided by the type alone (a `__class__` attribute is not consulted).
inline bool instance_of(py::handle value, py::handle type) {
    return PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()));
}

// A text, bytes or path-like object (its type has __fspath__): what the host's file functions take.
inline bool is_path_like(py::handle value) {
    return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
           PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), "__fspath__");
}

// The value of an exact float; nullopt for anything else.
inline std::optional<double> exact_float_value(py::handle value) {
    if (!is_exact_float(value)) return std::nullopt;
    return PyFloat_AS_DOUBLE(value.ptr());
}

// The value of an exact int that fits 64 bits; nullopt for anything else.
inline std::optional<long long> exact_int64_value(py::handle value) {
    if (!is_exact_int(value)) return std::nullopt;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow) return std::nullopt;
    return n;
}

// ---- Numbers -----------------------------------------------------------------

// int(value), float(value), tuple(value) as the host evaluates them: always of
// the exact type (py::int_, py::float_ and py::tuple keep a bool, a
// numpy.float64 or a tuple subclass as it is).
inline py::object int_of(py::handle value) { return steal(PyNumber_Long(value.ptr())); }
inline py::object int_of(double value) { return steal(PyLong_FromDouble(value)); }  // int() of inf or NaN raises
inline py::object float_of(py::handle value) { return steal(PyNumber_Float(value.ptr())); }
inline py::object tuple_of(py::handle iterable) { return steal(PySequence_Tuple(iterable.ptr())); }

// `a % b` and `base ** exponent`; the other operators are pybind11's (+, -, *, /, |, &, unary -).
inline py::object modulo(py::handle a, py::handle b) { return steal(PyNumber_Remainder(a.ptr(), b.ptr())); }
inline py::object power(py::handle base, py::handle exponent) {
    return steal(PyNumber_Power(base.ptr(), exponent.ptr(), Py_None));
}

// `target |= value`: in place where the type allows, `target` rebound to the result.
inline void or_assign(py::object& target, py::handle value) {
    target = steal(PyNumber_InPlaceOr(target.ptr(), value.ptr()));
}

// operator.index(value) as a Py_ssize_t; OverflowError when it does not fit.
inline Py_ssize_t index_value(py::handle value) {
    const Py_ssize_t result = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (result == -1 && PyErr_Occurred()) throw_pending();
    return result;
}

// operator.index(value) clamped to the Py_ssize_t range.
inline Py_ssize_t clamped_index(py::handle value) {
    const Py_ssize_t result = PyNumber_AsSsize_t(value.ptr(), nullptr);
    if (result == -1 && PyErr_Occurred()) throw_pending();
    return result;
}

// format(value, spec).
inline py::str formatted(py::handle value, const char* spec = "") {
    PyObject* text = PyObject_Format(value.ptr(), py::str(spec).ptr());
    if (text == nullptr) throw_pending();
    return py::reinterpret_steal<py::str>(text);
}

// ---- Items -------------------------------------------------------------------

// sequence[index] through the sequence protocol: a negative index counts from the end.
inline py::object item(py::handle sequence, Py_ssize_t index) {
    return steal(PySequence_GetItem(sequence.ptr(), index));
}

// value[start:stop:step]; None stands for an open bound.
inline py::object sliced(py::handle value, py::handle start, py::handle stop, py::handle step = py::none()) {
    py::object slice = steal(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
    return value[slice];
}

// value[start:stop] with integer bounds, nullopt for an open one.
inline py::object sliced(py::handle value, std::optional<Py_ssize_t> start, std::optional<Py_ssize_t> stop) {
    const auto bound = [](std::optional<Py_ssize_t> index) {
        return index ? py::object(py::int_(*index)) : py::object(py::none());
    };
    return sliced(value, bound(start), bound(stop));
}

// value[row_begin:row_end, col_begin:col_end].
inline py::object window(py::handle value, py::handle row_begin, py::handle row_end, py::handle col_begin,
                         py::handle col_end) {
    py::object rows = steal(PySlice_New(row_begin.ptr(), row_end.ptr(), nullptr));
    py::object cols = steal(PySlice_New(col_begin.ptr(), col_end.ptr(), nullptr));
    return value[py::make_tuple(rows, cols)];
}

// del container[key].
inline void delete_item(py::handle container, py::handle key) {
    if (PyObject_DelItem(container.ptr(), key.ptr()) < 0) throw_pending();
}

// The value a dict (or a dict subclass, its own lookup methods aside) stores
// under `key`; nullopt when `mapping` is no dict or has no such key.
inline std::optional<py::object> stored_item(py::handle mapping, py::handle key) {
    if (!PyDict_Check(mapping.ptr())) return std::nullopt;
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw_pending();
        return std::nullopt;
    }
    return py::reinterpret_borrow<py::object>(value);
}

// ---- Calls -------------------------------------------------------------------

// callable(**mapping), with the host's TypeError for a mapping without keys().
py::object call_with_keywords(py::handle callable, py::handle mapping);

// bool(value), the host's truth test.
inline bool truthy(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw_pending();
    return result == 1;
}

// `a <op> b` as the host evaluates it, keeping the result object (element-wise on arrays and tables).
inline py::object compared(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// list(iterable), as the host evaluates it: always a new list. (py::list(value)
// hands back `value` itself when it already is a list, a list its owner can
// change while a body walks it.)
inline py::list list_of(py::handle iterable) {
    PyObject* copy = PySequence_List(iterable.ptr());
    if (copy == nullptr) throw_pending();
    return py::reinterpret_steal<py::list>(copy);
}

// `item in container`, as the host evaluates it.
inline bool contains(py::handle container, py::handle item) {
    const int result = PySequence_Contains(container.ptr(), item.ptr());
    if (result < 0) throw_pending();
    return result == 1;
}

// float(number) as a C++ double.
inline double as_double(py::handle number) {
    const double value = PyFloat_AsDouble(number.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw_pending();
    return value;
}

// The value of an exact int (not a subclass) as a double, when the conversion
// loses nothing (|value| < 2**53); nullopt for anything else.
inline std::optional<double> exact_int_as_double(py::handle value) {
    constexpr long long kExactIntegerLimit = 9007199254740992;  // 2**53
    const auto n = exact_int64_value(value);
    if (!n || *n >= kExactIntegerLimit || *n <= -kExactIntegerLimit) return std::nullopt;
    return static_cast<double>(*n);
}

// The truth of `a <op> b`.
inline bool compare(py::handle a, py::handle b, int op) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw_pending();
    return result == 1;
}

// Runs `use(file)` and closes `file` afterwards, also when `use` fails (a
// failure to close then does not hide the first error), as `with` does.
template <class F>
decltype(auto) with_file(py::object file, F&& use) {
    try {
        decltype(auto) result = std::forward<F>(use)(file);
        file.attr("close")();
        return result;
    } catch (...) {
        PyObject* closed = PyObject_CallMethod(file.ptr(), "close", nullptr);
        Py_XDECREF(closed);
        if (closed == nullptr) PyErr_Clear();
        throw;
    }
}

// json.load of the text file at `path`, closed before returning.
inline py::object load_json(py::handle path) {
    return with_file(builtins().open(path, "r"), [](py::handle file) { return global("json").attr("load")(file); });
}

// The items of `value` unpacked into exactly `count` names, with the host's
// messages for a non-iterable and for too many or too few values.
std::vector<py::object> unpack(py::handle value, std::size_t count);

// Sets the host exception that matches the C++ exception being handled.
void set_error_from_current_exception();

// Adds `note` to the exception being handled (ordinary errors only; type,
// message and traceback stay as they are) and throws it on.
[[noreturn]] void rethrow_with_note(const py::str& note);

// Refuses a path that OpenCV's own argument conversion cannot take (it crashes
// the process on it): text, or the text of a path-like, that does not encode
// to UTF-8, which is how the host decodes a file name holding bytes that are
// not UTF-8. Raises the host's UnicodeEncodeError with a note naming the path;
// anything else passes unchanged for OpenCV to accept or refuse.
void check_opencv_path(py::handle path);

// Adds a traceback entry "vexo_utils.<qualname>" to the pending host exception.
void add_traceback(const char* qualname);

// Runs a function defined inside a public function (a colour picker, a sort
// key): a failure inside it gains its own traceback entry before it travels on.
template <class F>
decltype(auto) nested(const char* qualname, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (...) {
        set_error_from_current_exception();
        add_traceback(qualname);
        throw_pending();
    }
}

}  // namespace vexo
