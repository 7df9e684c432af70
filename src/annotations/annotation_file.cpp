#include "annotations/annotation_file.h"

namespace vexo {

void rethrow_with_note(const py::str& note) {
    set_error_from_current_exception();
    py::error_already_set error;
    py::handle exception = error.value();
    if (PyObject_IsInstance(exception.ptr(), PyExc_Exception) == 1) {
        PyObject* added = PyObject_CallMethod(exception.ptr(), "add_note", "O", note.ptr());
        Py_XDECREF(added);
    }
    PyErr_Clear();  // a note that could not be added is no reason to lose the original error
    throw error;
}

py::object load_annotation_json(py::handle path) {
    return with_file(builtins().open(path), [&](py::handle file) {
        return naming_file(path, [&] { return global("json").attr("load")(file); });
    });
}

}  // namespace vexo
