// The module's own callable type: a public function or method built from a FunctionSpec.
#pragma once

#include "module/registry.h"

namespace vexo {

// Readies the callable type; call once per load before make_function.
void ready_function_type();

// Builds the callable for `spec`. `prototype` is a host function whose
// parameter list, defaults and annotations the callable takes over.
py::object make_function(const FunctionSpec& spec, py::handle prototype);

// Records the line that traceback entries of `qualname` report.
void remember_line(const char* qualname, int line);

// Adds a traceback entry named `name` (no prefix added) at `line`.
void add_traceback_entry(const char* name, int line);

}  // namespace vexo
