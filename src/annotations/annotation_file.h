// Reading frame annotation files, with failures that name the file they came from.
#pragma once

#include <utility>

#include "module/runtime.h"

namespace vexo {

// Runs `f`; an error inside it carries a note naming the annotation file.
template <class F>
decltype(auto) naming_file(py::handle path, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (...) {
        rethrow_with_note(cat("frame annotation file: ", path));
    }
}

// `with open(path) as f: return json.load(f)`; a document that does not
// parse names the file.
py::object load_annotation_json(py::handle path);

}  // namespace vexo
