/*
 * Keeps the host objects captured while the module loads and uses them to serve name lookups,
 * identity checks, calls and error handling for the bodies. The bind functions fill process-wide
 * pointers, which the lookups then use without a null check, so binding has to come first.
 * Captured library objects stay fixed, whereas global() searches the live namespace at each call
 * and so sees replaced names. Failures leave as C++ exceptions that carry the host error.
 */
#include "module/runtime.h"

#include <string>
#include <unordered_map>

#include "module/state.h"

namespace vexo {
namespace {

// Borrowed from the module, which must outlive every lookup; the other object pointers below own a
// reference once bound.
PyObject* namespace_dict = nullptr;
PyObject* builtins_dict = nullptr;
PyTypeObject* ndarray = nullptr;
PyObject* count_type = nullptr;
PyObject* imported_cv2_names = nullptr;  // a copy of cv2's namespace at import
PyObject* imported_mask_to_xyxy = nullptr;
Builtins bound_builtins;

// Interned names, one per distinct text the bodies look up.
PyObject* interned(const char* name) {
    // The key is the address, not the text, so callers must pass strings that stay in place
    // unchanged, such as literals. Equal texts at two addresses get two entries holding the same
    // interned object.
    static std::unordered_map<const char*, PyObject*> cache;
    auto [it, inserted] = cache.try_emplace(name, nullptr);
    if (inserted) {
        it->second = PyUnicode_InternFromString(name);
        if (it->second == nullptr) {
            // Removes the empty entry, so that a later call tries again instead of returning null.
            cache.erase(it);
            throw_pending();
        }
    }
    return it->second;
}

py::handle lookup_builtin(const char* name) {
    PyObject* value = PyDict_GetItemWithError(builtins_dict, interned(name));
    if (value == nullptr) {
        // A missing key sets no error by itself, so NameError is raised only when the lookup did
        // not fail for another reason.
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", interned(name));
        throw_pending();
    }
    return py::handle(value).inc_ref();  // held for the life of the process
}

}  // namespace

void bind_builtins() {
    builtins_dict = PyEval_GetBuiltins();
    if (builtins_dict == nullptr) throw_pending();
    Py_INCREF(builtins_dict);
    bound_builtins = Builtins{
        lookup_builtin("print"), lookup_builtin("sorted"), lookup_builtin("max"),    lookup_builtin("enumerate"),
        lookup_builtin("map"),   lookup_builtin("open"),   lookup_builtin("zip"),    lookup_builtin("sum"),
        lookup_builtin("any"),   lookup_builtin("min"),    lookup_builtin("round"),  lookup_builtin("range"),
    };
}

void bind_namespace(py::handle module_dict) { namespace_dict = module_dict.ptr(); }

void bind_library_objects(py::handle ns) {
    ndarray = reinterpret_cast<PyTypeObject*>(py::object(ns["np"].attr("ndarray")).release().ptr());
    py::object np = ns["np"];
    // Counting a one-element array reveals the result type of the running NumPy, which
    // count_scalar then reproduces.
    py::object one_pixel = np.attr("zeros")(1, "bool");
    count_type = py::object(py::type::of(np.attr("count_nonzero")(one_pixel))).release().ptr();
    // The copy keeps the original functions alive and is unaffected by later changes to cv2, so
    // comparing addresses reliably detects a replacement.
    imported_cv2_names = steal(PyDict_Copy(py::object(ns["cv2"].attr("__dict__")).ptr())).release().ptr();
    imported_mask_to_xyxy = py::object(ns["sv"].attr("mask_to_xyxy")).release().ptr();
}

const Builtins& builtins() { return bound_builtins; }

PyTypeObject* ndarray_type() { return ndarray; }

bool is_imported_cv2_function(py::handle candidate, const char* name) {
    PyObject* imported = PyDict_GetItemWithError(imported_cv2_names, interned(name));
    if (imported == nullptr && PyErr_Occurred()) throw_pending();
    return imported != nullptr && candidate.ptr() == imported;
}

bool is_imported_mask_to_xyxy(py::handle candidate) { return candidate.ptr() == imported_mask_to_xyxy; }

py::object count_scalar(std::size_t value) {
    py::int_ number(value);
    if (count_type == reinterpret_cast<PyObject*>(&PyLong_Type)) return number;
    return steal(PyObject_CallOneArg(count_type, number.ptr()));
}

py::object global(const char* name) {
    PyObject* key = interned(name);
    PyObject* value = PyDict_GetItemWithError(namespace_dict, key);
    // The built-ins are searched only after a clean miss; a failed lookup keeps its own error.
    if (value == nullptr && !PyErr_Occurred()) value = PyDict_GetItemWithError(builtins_dict, key);
    if (value == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
        throw_pending();
    }
    // Takes a reference of its own, since the namespace entry may be rebound while the caller
    // still uses the value.
    return py::reinterpret_borrow<py::object>(value);
}

bool is_own_method_of(py::handle method, py::handle self, const FunctionSpec& spec) {
    // The check for a bound method must come first: the two macros after it read the object as one
    // without testing.
    return PyMethod_Check(method.ptr()) && PyMethod_GET_SELF(method.ptr()) == self.ptr() &&
           is_own_function(PyMethod_GET_FUNCTION(method.ptr()), spec);
}

py::object call_with_keywords(py::handle callable, py::handle mapping) {
    py::dict keywords;
    if (PyDict_Check(mapping.ptr())) {
        // The callee gets a copy, so the caller's dict is not shared with it.
        keywords = steal(PyDict_Copy(mapping.ptr()));
    } else {
        // Tested before the update so that a value without keys() gets this TypeError.
        if (!py::hasattr(mapping, "keys"))
            raise_error(PyExc_TypeError, cat("argument after ** must be a mapping, not ", type_name(mapping)));
        if (PyDict_Update(keywords.ptr(), mapping.ptr()) < 0) throw_pending();
    }
    return steal(PyObject_Call(callable.ptr(), py::tuple().ptr(), keywords.ptr()));
}

std::vector<py::object> unpack(py::handle value, std::size_t count) {
    PyObject* iterator = PyObject_GetIter(value.ptr());
    if (iterator == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw_pending();
    }
    py::object items = py::reinterpret_steal<py::object>(iterator);
    std::vector<py::object> result;
    // Reads at most count + 1 items: with count 2 a third item proves there are too many, so even
    // an endless iterator stops.
    while (result.size() <= count) {
        PyObject* item = PyIter_Next(items.ptr());
        if (item == nullptr) break;
        result.push_back(py::reinterpret_steal<py::object>(item));
    }
    // PyIter_Next returns null both at the end and on failure, so the error is checked before the
    // length is judged.
    if (PyErr_Occurred()) throw_pending();
    if (result.size() > count) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(count));
        throw_pending();
    }
    if (result.size() < count) {
        const auto got = static_cast<Py_ssize_t>(result.size());
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
        throw_pending();
    }
    return result;
}

// Call it only from inside a catch block, as it converts the exception being handled.
void rethrow_with_note(const py::str& note) {
    set_error_from_current_exception();
    py::error_already_set error;
    py::handle exception = error.value();
    // Exceptions outside Exception, such as KeyboardInterrupt, travel on without a note.
    if (PyObject_IsInstance(exception.ptr(), PyExc_Exception) == 1) {
        PyObject* added = PyObject_CallMethod(exception.ptr(), "add_note", "O", note.ptr());
        Py_XDECREF(added);
    }
    PyErr_Clear();  // a note that could not be added is no reason to lose the original error
    throw error;
}

void check_opencv_path(py::handle path) {
    py::object text = py::reinterpret_borrow<py::object>(path);
    if (!PyUnicode_Check(path.ptr()) &&
        PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(path.ptr())), "__fspath__")) {
        text = steal(PyOS_FSPath(path.ptr()));
    }
    if (!PyUnicode_Check(text.ptr())) return;
    try {
        // The encoded bytes are discarded; only success matters. A lone surrogate such as U+DCFF
        // fails here.
        steal(PyUnicode_AsUTF8String(text.ptr()));
    } catch (...) {
        // repr() escapes such surrogates, so the note itself can still be encoded.
        rethrow_with_note(cat("OpenCV cannot take this path (it is not valid UTF-8): ", py::repr(text)));
    }
}

}  // namespace vexo
