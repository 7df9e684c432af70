/*
 * Implements a Python callable type whose calls run a C++ body. make_function pairs a spec with a
 * host function that supplies the parameter names, defaults and annotations. A call then goes
 * through bind, which turns positional and keyword arguments into one slot per parameter, and on
 * to the spec's body; a C++ exception becomes a pending Python error with a traceback entry. Lines
 * for those entries come from a process-wide table filled by remember_line. ready_function_type
 * must succeed before the first function is made.
 */
#include "module/function.h"

#include <frameobject.h>
#include <structmember.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "module/runtime.h"

namespace vexo {
namespace {

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Not owned: this is the address of the spec given to make_function, so that spec must outlive
    // the function. is_own_function compares this address too.
    const FunctionSpec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;     // tuple, or None
    PyObject* annotations;  // dict
    PyObject* prototype;    // host function holding the same parameter list
    // Null until get_signature succeeds once; after that the same object is handed out each time.
    PyObject* signature;    // built on first request
    // Starts null; the generic attribute code creates it through tp_dictoffset when it is first
    // needed.
    PyObject* dict;
    PyObject* param_names;  // tuple of str
    Py_ssize_t n_params;
    // Parameters without a default, which come first. With 3 parameters and 1 default this is 2,
    // so parameter 2 takes defaults[2 - 2], the first entry.
    Py_ssize_t n_required;
};

// Built on first use, so it is ready whenever remember_line is first called, whatever the order of
// static initialization.
std::unordered_map<std::string, int>& lines() {
    static std::unordered_map<std::string, int> table;
    return table;
}

// Falls back to the enclosing names when a name has no line of its own: "A.b.c" tries "A.b.c",
// "A.b", then "A", and gives 1 if none is recorded.
int line_of(const char* qualname) {
    std::string name = qualname;
    for (;;) {
        if (auto it = lines().find(name); it != lines().end()) return it->second;
        auto dot = name.rfind('.');
        if (dot == std::string::npos) return 1;
        name.resize(dot);
    }
}

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
void raise_count_error(const Function* f, const char* qualifier, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 PyUnicode_AsUTF8(f->name), qualifier, expected, expected == 1 ? "" : "s", given);
}

// Returns the parameter's index, -1 when no parameter has that name, or -2 when the comparison
// raised and a Python error is pending. The first pass compares pointers only, which is enough for
// interned names and avoids string comparison.
Py_ssize_t parameter_index(const Function* f, PyObject* keyword) {
    for (Py_ssize_t i = 0; i < f->n_params; ++i) {
        if (PyTuple_GET_ITEM(f->param_names, i) == keyword) return i;
    }
    for (Py_ssize_t i = 0; i < f->n_params; ++i) {
        int equal = PyObject_RichCompareBool(PyTuple_GET_ITEM(f->param_names, i), keyword, Py_EQ);
        if (equal < 0) return -2;
        if (equal) return i;
    }
    return -1;
}

// Positional arguments fill from the left, keywords by name, then defaults;
// every argument error carries the host's message for the case.
bool bind(const Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    const bool has_defaults = f->n_required < f->n_params;
    if (nargs > f->n_params) {
        raise_count_error(f, has_defaults ? "at most" : "exactly", f->n_params, nargs);
        return false;
    }
    // Slots hold borrowed references, and null marks a parameter not yet filled. The keyword loop
    // relies on that to detect duplicates, and the last loop to find gaps.
    for (Py_ssize_t i = 0; i < f->n_params; ++i) slots[i] = i < nargs ? args[i] : nullptr;

    const Py_ssize_t n_keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < n_keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t index = parameter_index(f, keyword);
        if (index == -2) return false;
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         PyUnicode_AsUTF8(f->name), keyword);
            return false;
        }
        if (slots[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         PyUnicode_AsUTF8(f->name), keyword);
            return false;
        }
        // In the vectorcall layout the keyword values follow the positional ones in args, in the
        // order of kwnames.
        slots[index] = args[nargs + k];
    }

    for (Py_ssize_t i = 0; i < f->n_params; ++i) {
        if (slots[i] != nullptr) continue;
        if (i >= f->n_required) {
            slots[i] = PyTuple_GET_ITEM(f->defaults, i - f->n_required);
            continue;
        }
        // Here i is the index of the first gap. With 3 parameters, 1 default and no arguments, the
        // message says "at least 2" and "0 given".
        raise_count_error(f, has_defaults ? "at least" : "exactly", has_defaults ? f->n_required : f->n_params, i);
        return false;
    }
    return true;
}

PyObject* call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<Function*>(callable);
    // Fixed-size storage avoids an allocation per call; make_function refuses prototypes with more
    // than kMaxParams parameters, so bind stays within it.
    PyObject* slots[kMaxParams];
    if (!bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, slots)) {
        add_traceback(f->spec->qualname);
        return nullptr;
    }
    // No C++ exception may leave this function, since the interpreter calls it through a C
    // function pointer. The exception is turned into a Python error first, because add_traceback
    // attaches its entry to the pending error.
    try {
        py::object result = f->spec->body(Args(slots, f->n_params));
        return result.release().ptr();
    } catch (...) {
        set_error_from_current_exception();
    }
    add_traceback(f->spec->qualname);
    return nullptr;
}

// Makes the function bind like a method: access through an instance gives a bound method that
// passes the instance first, while access through the class gives the function itself.
PyObject* descr_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

// Lets inspect.signature work on the prototype, which has the same parameters. A failure leaves
// the cache null, so the next request tries again.
PyObject* get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    if (f->signature == nullptr) {
        PyObject* inspect = PyImport_ImportModule("inspect");
        if (inspect == nullptr) return nullptr;
        f->signature = PyObject_CallMethod(inspect, "signature", "O", f->prototype);
        Py_DECREF(inspect);
        if (f->signature == nullptr) return nullptr;
    }
    return Py_NewRef(f->signature);
}

PyObject* repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<Function*>(self)->qualname, self);
}

// Releases the references taken in make_function. The signature and dict may still be null, hence
// the XDECREF form; spec is not owned and is left alone.
void dealloc(PyObject* self) {
    auto* f = reinterpret_cast<Function*>(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->defaults);
    Py_XDECREF(f->annotations);
    Py_XDECREF(f->prototype);
    Py_XDECREF(f->signature);
    Py_XDECREF(f->dict);
    Py_XDECREF(f->param_names);
    Py_TYPE(self)->tp_free(self);
}

PyMemberDef members[] = {
    {"__name__", T_OBJECT, offsetof(Function, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(Function, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), READONLY, nullptr},
    {"__defaults__", T_OBJECT, offsetof(Function, defaults), READONLY, nullptr},
    {"__annotations__", T_OBJECT, offsetof(Function, annotations), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A static type object that starts with one reference of its own and is completed by PyType_Ready,
// which also fills inherited slots such as tp_free, used by dealloc.
PyTypeObject function_type = [] {
    PyTypeObject type{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
    type.tp_name = "vexo_utils.function";
    type.tp_basicsize = sizeof(Function);
    type.tp_dealloc = dealloc;
    type.tp_vectorcall_offset = offsetof(Function, vectorcall);
    type.tp_repr = repr;
    // Calls that arrive with a tuple and dict are converted and forwarded to the vectorcall
    // pointer, so both routes end in call.
    type.tp_call = PyVectorcall_Call;
    type.tp_getattro = PyObject_GenericGetAttr;
    type.tp_setattro = PyObject_GenericSetAttr;
    // The method-descriptor flag lets the interpreter call the function with the instance as first
    // argument without creating a bound method, which matches what descr_get would produce.
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    type.tp_members = members;
    type.tp_getset = getset;
    type.tp_descr_get = descr_get;
    type.tp_dictoffset = offsetof(Function, dict);
    return type;
}();

}  // namespace

void ready_function_type() {
    if (PyType_Ready(&function_type) < 0) throw_pending();
}

py::object make_function(const FunctionSpec& spec, py::handle prototype) {
    py::object code = prototype.attr("__code__");
    const auto n_params = code.attr("co_argcount").cast<Py_ssize_t>();
    if (n_params > kMaxParams) throw py::value_error("too many parameters");
    // co_varnames lists the parameters before the other locals, so the first co_argcount names are
    // the parameters in order.
    py::tuple names = py::tuple(code.attr("co_varnames"))[py::slice(0, n_params, 1)];
    py::object defaults = prototype.attr("__defaults__");
    const Py_ssize_t n_defaults = defaults.is_none() ? 0 : py::len(defaults);

    const char* dot = std::strrchr(spec.qualname, '.');
    auto* f = PyObject_New(Function, &function_type);
    if (f == nullptr) throw_pending();
    f->vectorcall = call;
    f->spec = &spec;
    // The short name is what follows the last dot: "A.b" gives "b", and a name without a dot is
    // used whole.
    f->name = py::str(dot ? dot + 1 : spec.qualname).release().ptr();
    f->qualname = py::str(spec.qualname).release().ptr();
    f->module = py::str("vexo_utils").release().ptr();
    f->doc = spec.doc ? py::str(spec.doc).release().ptr() : Py_NewRef(Py_None);
    // Hands over the reference, leaving the local empty; n_defaults therefore has to be computed
    // earlier.
    f->defaults = defaults.release().ptr();
    f->annotations = py::object(prototype.attr("__annotations__")).release().ptr();
    f->prototype = Py_NewRef(prototype.ptr());
    f->signature = nullptr;
    f->dict = nullptr;
    f->param_names = names.release().ptr();
    f->n_params = n_params;
    f->n_required = n_params - n_defaults;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

// The type check comes first because the cast to Function is valid only for objects of this exact
// type.
bool is_own_function(py::handle candidate, const FunctionSpec& spec) {
    return Py_TYPE(candidate.ptr()) == &function_type &&
           reinterpret_cast<Function*>(candidate.ptr())->spec == &spec;
}

void remember_line(const char* qualname, int line) { lines()[qualname] = line; }

// Needs a pending exception. It is set aside while the code object and frame are built, since
// those calls should not run with an error set, and restoring it also discards any error they
// raised. If building fails, the original exception stays without the extra entry.
void add_traceback_entry(const char* name, int line) {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* raised = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
#endif
    PyCodeObject* code = PyCode_NewEmpty("vexo_utils", name, line);
    PyObject* globals = PyDict_New();
    PyFrameObject* frame = nullptr;
    if (code != nullptr && globals != nullptr) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(raised);
#else
    PyErr_Restore(type, value, traceback);
#endif
    if (frame != nullptr) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(globals);
    Py_XDECREF(code);
}

void add_traceback(const char* qualname) {
    const std::string name = std::string("vexo_utils.") + qualname;
    add_traceback_entry(name.c_str(), line_of(qualname));
}

// Call only from inside a catch block, because the bare throw rethrows the exception being
// handled. The order of handlers matters: the pybind11 exceptions and bad_alloc derive from
// std::exception, so placing that handler earlier would turn them all into RuntimeError.
void set_error_from_current_exception() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace vexo
