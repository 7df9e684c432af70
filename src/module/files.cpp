#include "module/files.h"

namespace vexo {
namespace {

void remove_quietly(py::handle os, py::handle path) {
    PyObject* result = PyObject_CallMethod(os.ptr(), "remove", "O", path.ptr());
    Py_XDECREF(result);
    if (result == nullptr) PyErr_Clear();
}

// ".<stem>-<random hex>-tmp<ext>" in the folder of `target`, where stem and
// ext are those of the caller's `path`: the name adds no dot, so it splits into
// the same extension as the caller's (none when the caller's has none).
py::object temporary_beside(py::handle os, py::handle target, py::handle path) {
    py::object os_path = os.attr("path");
    const auto stem_and_ext = unpack(os_path.attr("splitext")(os_path.attr("basename")(os.attr("fsdecode")(path))), 2);
    py::object name = cat(".", stem_and_ext[0], "-", os.attr("urandom")(8).attr("hex")(), "-tmp", stem_and_ext[1]);
    return os_path.attr("join")(os_path.attr("dirname")(target), name);
}

// True when no file can be written at `target`: its folder is missing or a folder stands in its place.
bool cannot_hold_file(py::handle os, py::handle target) {
    py::object os_path = os.attr("path");
    return !truthy(os_path.attr("isdir")(os_path.attr("dirname")(target))) || truthy(os_path.attr("isdir")(target));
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
    if (cannot_hold_file(os, target)) {
        // The write fails however it is made, and there is no file to keep:
        // made at the caller's path, it fails as the plain write would.
        write(path);
        return;
    }
    py::object temp = temporary_beside(os, target, path);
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
