// Load-time binding of what the runtime helpers read at call time.
#pragma once

#include "module/registry.h"

namespace vexo {

// Binds the built-ins the bodies call (NameError if one is missing).
void bind_builtins();

// Remembers the namespace that `global` searches first.
void bind_namespace(py::handle module_dict);

// Remembers numpy.ndarray and numpy.intp once numpy is imported.
void bind_numpy_types(py::handle numpy);

}  // namespace vexo
