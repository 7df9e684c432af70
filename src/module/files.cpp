#include "module/files.h"

namespace vexo {
namespace {

void call_quietly(py::handle object, const char* method, py::handle argument = py::handle()) {
    PyObject* result = argument ? PyObject_CallMethod(object.ptr(), method, "O", argument.ptr())
                                : PyObject_CallMethod(object.ptr(), method, nullptr);
    Py_XDECREF(result);
    PyErr_Clear();
}

// ".<stem>.<random hex>.tmp<ext>" in the folder of `target`.
py::object temporary_beside(py::handle target) {
    py::object path = global("os").attr("path");
    const auto stem_and_ext = unpack(path.attr("splitext")(path.attr("basename")(target)), 2);
    py::object name = cat(".", stem_and_ext[0], ".", global("os").attr("urandom")(8).attr("hex")(), ".tmp",
                          stem_and_ext[1]);
    return path.attr("join")(path.attr("dirname")(target), name);
}

void copy_permissions(py::handle from, py::handle to) {
    py::object os = global("os");
    try {
        py::object mode = os.attr("stat")(from).attr("st_mode");
        os.attr("chmod")(to, steal(PyNumber_And(mode.ptr(), py::int_(07777).ptr())));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_FileNotFoundError)) throw;
    }
}

}  // namespace

void write_replacing(py::handle path, const char* mode, const std::function<void(py::handle file)>& write) {
    py::object os = global("os");
    py::object target = os.attr("fsdecode")(os.attr("path").attr("realpath")(path));
    py::object temp = temporary_beside(target);
    py::object file = builtins().open(temp, mode);
    try {
        write(file);
        file.attr("flush")();
        os.attr("fsync")(file.attr("fileno")());
        file.attr("close")();
        copy_permissions(target, temp);
        os.attr("replace")(temp, target);
    } catch (...) {
        call_quietly(file, "close");
        call_quietly(os, "remove", temp);
        throw;
    }
}

}  // namespace vexo
