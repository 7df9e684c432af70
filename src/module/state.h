// Load-time binding of what the runtime helpers read at call time.
#pragma once

#include "module/registry.h"

namespace vexo {

// Binds the built-ins the bodies call (NameError if one is missing).
void bind_builtins();

// Remembers the namespace that `global` searches first.
void bind_namespace(py::handle module_dict);

// Remembers the library objects that fast paths trust as imported:
// numpy.ndarray, numpy.intp, cv2.fillPoly and the OpenCV functions of is_imported_opencv.
void bind_library_objects(py::handle ns);

}  // namespace vexo
