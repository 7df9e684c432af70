#include "module/files.h"

namespace vexo {
namespace {

void remove_quietly(py::handle os, py::handle path) {
    PyObject* result = PyObject_CallMethod(os.ptr(), "remove", "O", path.ptr());
    Py_XDECREF(result);
    if (result == nullptr) PyErr_Clear();
}

// ".<stem>.<random hex>.tmp<ext>" in the folder of `target`.
py::object temporary_beside(py::handle os, py::handle target) {
    py::object path = os.attr("path");
    const auto stem_and_ext = unpack(path.attr("splitext")(path.attr("basename")(target)), 2);
    py::object name =
        cat(".", stem_and_ext[0], ".", os.attr("urandom")(8).attr("hex")(), ".tmp", stem_and_ext[1]);
    return path.attr("join")(path.attr("dirname")(target), name);
}

void flush_to_disk(py::handle os, py::handle path) {
    py::object fd = os.attr("open")(path, os.attr("O_RDONLY"));
    try {
        os.attr("fsync")(fd);
    } catch (...) {
        PyObject* closed = PyObject_CallMethod(os.ptr(), "close", "O", fd.ptr());
        Py_XDECREF(closed);
        if (closed == nullptr) PyErr_Clear();
        throw;
    }
    os.attr("close")(fd);
}

// Gives `temp` the permission bits of `target` when `target` exists.
void copy_permissions(py::handle os, py::handle target, py::handle temp) {
    try {
        py::object mode = os.attr("stat")(target).attr("st_mode");
        os.attr("chmod")(temp, steal(PyNumber_And(mode.ptr(), py::int_(07777).ptr())));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_FileNotFoundError)) throw;
    }
}

}  // namespace

void write_replacing(py::handle path, const std::function<void(py::handle temp_path)>& write) {
    py::object os = global("os");
    py::object target = os.attr("fsdecode")(os.attr("path").attr("realpath")(path));
    py::object temp = temporary_beside(os, target);
    try {
        write(temp);
        flush_to_disk(os, temp);
        copy_permissions(os, target, temp);
        os.attr("replace")(temp, target);
    } catch (...) {
        remove_quietly(os, temp);
        throw;
    }
}

}  // namespace vexo
