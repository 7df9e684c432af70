// Writing a file so that a failure never leaves it half-written.
#pragma once

#include <functional>

#include "module/runtime.h"

namespace vexo {

// Calls `write(temp_path)` to fill a new file beside `path`, flushes it to
// disk, and only then moves it over `path` in one step (os.replace): a failed
// or interrupted write leaves the old file as it was and no new file behind.
// A symbolic link is followed, not replaced, and an existing file keeps its
// permissions. The temporary name keeps the extension of `path`, so writers
// that choose a format by extension see the one they were asked for. Where no
// file can be written (the folder is missing, or `path` is a folder) `write`
// is given `path` itself, so that its error names the caller's path.
void write_replacing(py::handle path, const std::function<void(py::handle temp_path)>& write);

}  // namespace vexo
