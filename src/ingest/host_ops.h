// Host operations the ingestion bodies spell out: slices with open ends and
// opening a recording.
#pragma once

#include <optional>

#include "module/runtime.h"

namespace vexo::ingest {

// value[start:stop:step]; None stands for an open bound.
inline py::object sliced(py::handle value, py::handle start, py::handle stop, py::handle step = py::none()) {
    py::object slice = steal(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
    return steal(PyObject_GetItem(value.ptr(), slice.ptr()));
}

inline py::object index_or_none(std::optional<Py_ssize_t> index) {
    return index ? py::object(py::int_(*index)) : py::object(py::none());
}

// value[start:stop] with integer bounds, nullopt for an open one.
inline py::object sliced(py::handle value, std::optional<Py_ssize_t> start, std::optional<Py_ssize_t> stop) {
    return sliced(value, index_or_none(start), index_or_none(stop));
}

// cv2.VideoCapture(video_path). A recording is named by a path (text, bytes or
// path-like); anything else is refused with TypeError, because OpenCV takes an
// integer as a camera index, and probing for a camera crashes the process on
// machines without one. Text OpenCV cannot take is refused (check_opencv_path).
inline py::object open_recording(py::handle video_path) {
    PyObject* path = video_path.ptr();
    const bool is_path = PyUnicode_Check(path) || PyBytes_Check(path) ||
                         PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(path)), "__fspath__");
    if (!is_path) {
        PyErr_Format(PyExc_TypeError, "video_path must be a path (str, bytes or os.PathLike), not %.200s",
                     Py_TYPE(path)->tp_name);
        throw_pending();
    }
    check_opencv_path(video_path);
    return global("cv2").attr("VideoCapture")(video_path);
}

}  // namespace vexo::ingest
