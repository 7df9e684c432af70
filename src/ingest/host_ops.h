// Opening a recording, as the ingestion bodies do it.
#pragma once

#include "module/runtime.h"

namespace vexo::ingest {

// cv2.VideoCapture(video_path). A recording is named by a path (text, bytes or
// path-like); anything else is refused with TypeError, because OpenCV takes an
// integer as a camera index, and probing for a camera crashes the process on
// machines without one. Text OpenCV cannot take is refused (check_opencv_path).
inline py::object open_recording(py::handle video_path) {
    if (!is_path_like(video_path))
        raise_error(PyExc_TypeError,
                    cat("video_path must be a path (str, bytes or os.PathLike), not ", type_name(video_path)));
    check_opencv_path(video_path);
    return global("cv2").attr("VideoCapture")(video_path);
}

}  // namespace vexo::ingest
