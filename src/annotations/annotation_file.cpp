/*
 * Loads JSON from an opened file; an error while parsing names the path, one from opening does
 * not.
 */
#include "annotations/annotation_file.h"

namespace vexo {

py::object load_annotation_json(py::handle path) {
    return with_file(builtins().open(path), [&](py::handle file) {
        return naming_file(path, [&] { return global("json").attr("load")(file); });
    });
}

}  // namespace vexo
