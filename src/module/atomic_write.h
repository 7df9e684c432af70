// Replacing a file in one step, so that an interrupted write never leaves a
// half-written file under the final name.
#pragma once

#include <functional>

#include "module/registry.h"

namespace vexo {

// Calls `write(temp_path)` to fill a new file beside `path`, flushes it to
// disk, and only then moves it over `path` (os.replace). If anything fails the
// temporary file is removed and the old file stays as it was. A symbolic link
// at `path` is followed, not replaced, and an existing file keeps its
// permissions.
void write_atomically(py::handle path, const std::function<void(py::handle temp_path)>& write);

}  // namespace vexo
