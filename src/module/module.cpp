// Loading the module: two-phase initialisation, the imports of the namespace,
// and the public names in registry order.
#include <cstring>
#include <string>

#include "module/function.h"
#include "module/runtime.h"
#include "module/state.h"

namespace vexo {
namespace {

constexpr const char* kModuleName = "vexo_utils";

// The first create_module call claims ownership for its interpreter, and the claim is not reset,
// even when that load fails.
PyInterpreterState* owner_interpreter = nullptr;
PyObject* created_module = nullptr;   // strong: the one module object of this process
// Holds no reference: the pointer is only compared, and created_module keeps the object alive. It
// is set after a successful build, so a failed load leaves it null and can be retried.
PyObject* executed_module = nullptr;  // identity of the module whose body ran

// names[i] pairs with bound[i], and unused slots are null. A null names[0] selects the whole
// module: {"numpy", {}, {"np"}} binds numpy as np.
struct Import {
    const char* module;
    const char* names[3];  // names taken from the module; empty: the module itself
    const char* bound[3];  // names in the namespace
};

// The namespace's imports, in order.
const Import kImports[] = {
    {"os", {}, {"os"}},
    {"cv2", {}, {"cv2"}},
    {"numpy", {}, {"np"}},
    {"pandas", {}, {"pd"}},
    {"re", {}, {"re"}},
    {"dataclasses", {"dataclass", "field"}, {"dataclass", "field"}},
    {"json", {}, {"json"}},
    {"PIL", {"Image", "ImageDraw", "ImageFont"}, {"Image", "ImageDraw", "ImageFont"}},
    {"supervision", {}, {"sv"}},
    {"matplotlib.pyplot", {}, {"plt"}},
    {"shapely.geometry", {"Polygon", "box"}, {"Polygon", "box"}},
    {"sklearn.cluster", {"DBSCAN"}, {"DBSCAN"}},
    {"seaborn", {}, {"sns"}},
    {"torchvision", {"transforms"}, {"transforms"}},
    {"itertools", {"groupby"}, {"groupby"}},
    {"operator", {"itemgetter"}, {"itemgetter"}},
    {"sklearn.metrics.pairwise", {"cosine_similarity"}, {"cosine_similarity"}},
    {"collections", {"Counter"}, {"Counter"}},
    {"random", {}, {"random"}},
    {"torch", {}, {"torch"}},
};

void run_import(const Import& item, py::dict ns) {
    if (item.names[0] == nullptr) {
        // PyImport_ImportModule returns the innermost module of a dotted name, so
        // "matplotlib.pyplot" binds pyplot itself to plt, not the matplotlib package.
        ns[item.bound[0]] = steal(PyImport_ImportModule(item.module));
        return;
    }
    py::list fromlist;
    for (const char* name : item.names)
        if (name) fromlist.append(name);
    // The non-empty fromlist makes this return sklearn.metrics.pairwise rather than the top
    // package sklearn, and also loads listed names that are submodules. Level 0 means an absolute
    // import.
    py::object module = steal(PyImport_ImportModuleLevel(item.module, ns.ptr(), nullptr, fromlist.ptr(), 0));
    for (int i = 0; i < 3 && item.names[i]; ++i) {
        PyObject* value = PyObject_GetAttrString(module.ptr(), item.names[i]);
        if (value == nullptr) {
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", item.names[i], item.module);
            throw_pending();
        }
        ns[item.bound[i]] = steal(value);
    }
}

void warn_on_version_mismatch() {
    // Py_Version is the running host's version, while the PY_ macros were fixed at compile time.
    // For example 0x030C01F0 gives 0x03 = 3 and 0x0C = 12; patch releases are not compared.
    const int runtime_major = static_cast<int>((Py_Version >> 24) & 0xFF);
    const int runtime_minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (runtime_major == PY_MAJOR_VERSION && runtime_minor == PY_MINOR_VERSION) return;
    // A negative result means a warning filter turned the warning into an exception, which then
    // fails the import.
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                         PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match", runtime_major,
                         runtime_minor) < 0)
        throw_pending();
}

void enter_in_module_table(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* existing = PyDict_GetItemString(modules, kModuleName);
    // An entry already present is kept, whichever object it holds; the module is added only when
    // the name is absent.
    if (existing == nullptr && PyDict_SetItemString(modules, kModuleName, module) < 0) throw_pending();
}

// Parameter lists are written in the host's own syntax; a host function with
// that parameter list gives names, shared defaults and annotations.
class Prototypes {
public:
    // Default and annotation expressions are evaluated in these globals, so they can use the
    // built-ins, `field` and functions from earlier make calls. `field` must already be imported
    // into ns.
    explicit Prototypes(py::dict ns) {
        globals_["__builtins__"] = py::reinterpret_borrow<py::object>(PyEval_GetBuiltins());
        globals_["field"] = ns["field"];
    }

    py::object make(const char* name, const char* params) {
        // Name "f" with params "a, b=1" becomes "def f(a, b=1):" with the body `pass`.
        const std::string source = std::string("def ") + name + "(" + params + "):\n    pass\n";
        py::object code = steal(Py_CompileString(source.c_str(), "vexo_utils", Py_file_input));
        // Running the def statement evaluates the defaults once and stores the function under its
        // name. The same dict serves as globals and locals, which is why the lookup below finds
        // it.
        steal(PyEval_EvalCode(code.ptr(), globals_.ptr(), globals_.ptr()));
        return globals_[name];
    }

private:
    py::dict globals_;
};

// Returns a pointer into qualname itself, so it lives as long as that string:
// "VideoProcessor.crop_video_to_frames" yields "crop_video_to_frames".
const char* last_component(const char* qualname) {
    const char* dot = std::strrchr(qualname, '.');
    return dot ? dot + 1 : qualname;
}

class Definer {
public:
    explicit Definer(py::dict ns) : ns_(ns), prototypes_(ns) {}

    void define(const FunctionSpec& spec) { ns_[last_component(spec.qualname)] = function(spec); }

    // Collects the class body in a dict, calls type() on it, and for data classes passes the
    // result through the imported `dataclass` decorator. Fields and methods must be in the body
    // before type() runs.
    void define(const ClassSpec& spec) {
        py::dict body;
        // Without this entry type() would take the module name from whichever frame is calling.
        body["__module__"] = kModuleName;
        body["__qualname__"] = spec.name;
        if (spec.kind == ClassKind::DataClass) add_fields(spec, body);
        for (auto method = spec.methods; *method; ++method) body[last_component((*method)->qualname)] = function(**method);
        py::object cls = steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", spec.name,
                                                     reinterpret_cast<PyObject*>(&PyBaseObject_Type), body.ptr()));
        if (spec.kind == ClassKind::DataClass) cls = ns_["dataclass"](cls);
        ns_[spec.name] = cls;
    }

private:
    py::object function(const FunctionSpec& spec) {
        // The counter advances for functions and methods but not for classes, so the n-th callable
        // built in registry order reports line n.
        remember_line(spec.qualname, ++line_);
        return make_function(spec, prototypes_.make(last_component(spec.qualname), spec.params));
    }

    // Reads the field list as a parameter list, so the host's parser supplies names, annotations
    // and defaults. spec.fields must not be null here.
    void add_fields(const ClassSpec& spec, py::dict body) {
        py::object fields = prototypes_.make(spec.name, spec.fields);
        py::object code = fields.attr("__code__");
        const auto count = code.attr("co_argcount").cast<Py_ssize_t>();
        py::tuple names = code.attr("co_varnames");
        py::object defaults = fields.attr("__defaults__");
        const Py_ssize_t n_defaults = defaults.is_none() ? 0 : py::len(defaults);
        body["__annotations__"] = fields.attr("__annotations__");
        // Defaults belong to the last parameters. With "a: int, b: int = 0, c: int = 1", count is
        // 3 and n_defaults 2, so the loop starts at i = 1: b gets defaults[0] and c gets
        // defaults[1].
        for (Py_ssize_t i = count - n_defaults; i < count; ++i)
            body[names[i]] = py::tuple(defaults)[i - (count - n_defaults)];
    }

    py::dict ns_;
    Prototypes prototypes_;
    int line_ = 0;
};

// One Definer serves the whole registry, so the line counter and the prototype globals carry over
// from entry to entry. The macros turn each registry line into a define call, and overloading
// picks the class or function form.
void define_public_names(py::dict ns) {
    ready_function_type();
    Definer definer(ns);
#define VEXO_CLASS(name) definer.define(name##_class);
#define VEXO_FUNCTION(name) definer.define(name##_spec);
#include "module/registry.def"
#undef VEXO_CLASS
#undef VEXO_FUNCTION
}

// The order matters: bind_library_objects reads np, cv2 and sv from the namespace, and
// define_public_names needs `dataclass` and `field`, so both follow the imports. A failing step
// throws to exec_module.
void build_namespace(PyObject* module) {
    warn_on_version_mismatch();
    enter_in_module_table(module);
    py::dict ns = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module));
    bind_namespace(ns);
    bind_builtins();
    for (const Import& item : kImports) run_import(item, ns);
    bind_library_objects(ns);
    define_public_names(ns);
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    PyInterpreterState* current = PyThreadState_GetInterpreter(PyThreadState_Get());
    if (owner_interpreter == nullptr) {
        owner_interpreter = current;
    } else if (owner_interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    // A repeated import receives the same object with a new reference for the caller;
    // created_module keeps its own.
    if (created_module != nullptr) return Py_NewRef(created_module);
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (name == nullptr) return nullptr;
    created_module = PyModule_NewObject(name);
    Py_DECREF(name);
    // When creation failed this passes null on, with the host error still pending.
    return Py_XNewRef(created_module);
}

// Running the body again on the finished module is a no-op, while a different module object is
// refused. No C++ exception may leave this function, since the host calls it through a C
// interface.
int exec_module(PyObject* module) {
    if (executed_module != nullptr) {
        if (executed_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'vexo_utils' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    try {
        build_namespace(module);
    } catch (...) {
        // The exception must become the pending host error first, because the traceback entry is
        // added to that error.
        set_error_from_current_exception();
        add_traceback_entry("init vexo_utils", 1);
        Py_CLEAR(created_module);  // a later import starts from a fresh module object
        return -1;
    }
    executed_module = module;
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // One module object and one owner interpreter per process. The host refuses
    // the import in a subinterpreter that checks its extensions (an isolated one
    // among them); a legacy subinterpreter reaches create_module, which refuses it.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// The size 0 declares no per-module state; what the module keeps lives in process-wide statics.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, kModuleName, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vexo

// Returns the definition rather than a module, which tells the host to run the create and exec
// slots itself.
PyMODINIT_FUNC PyInit_vexo_utils() { return PyModuleDef_Init(&vexo::definition); }
