// Writing a file so that a failure never leaves it half-written.
#pragma once

#include <functional>

#include "module/runtime.h"

namespace vexo {

// Opens a new file beside `path` with `mode` ("x" or "x+b"), lets `write`
// fill it, and moves it over `path` only once it is complete and on disk: a
// failed write leaves the old file as it was and no new file behind. A
// symbolic link is followed, not replaced, and an existing file keeps its
// permissions. The temporary name keeps the extension of `path`, so writers
// that choose a format by extension see the one they were asked for.
void write_replacing(py::handle path, const char* mode, const std::function<void(py::handle file)>& write);

}  // namespace vexo
