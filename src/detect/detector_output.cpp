// Detector output: one image's boxes, scores and labels in reading order,
// filtered to the target label.
#include "module/runtime.h"

namespace vexo {
namespace {

// The first image's entry `key` as a NumPy array, through the tensor's cpu() and numpy().
py::object tensor_entry(py::handle gdino_results, const char* key) {
    return gdino_results[py::int_(0)][key].attr("cpu")().attr("numpy")();
}

py::object column(py::handle boxes, int index) { return boxes[py::make_tuple(py::slice(), index)]; }

// Label selection: the target's detections when it occurs at all, otherwise every detection.
py::object label_mask(py::handle np, py::handle labels, py::handle target_label) {
    if (py::len(labels) == 0) return np.attr("array")(py::list(), "dtype"_a = np.attr("bool_"));
    py::object matches = compared(labels, target_label, Py_EQ);
    if (truthy(np.attr("any")(matches))) return matches;
    return np.attr("ones")(py::len(labels), "dtype"_a = np.attr("bool_"));
}

py::object process_gdino_results(const Args& a) {
    py::handle gdino_results = a[0];
    py::object np = global("np");
    py::object scores = tensor_entry(gdino_results, "scores");
    py::object labels = np.attr("array")(gdino_results[py::int_(0)]["labels"]);
    py::object boxes = tensor_entry(gdino_results, "boxes");

    py::object order = np.attr("lexsort")(py::make_tuple(column(boxes, 0), column(boxes, 1)));
    py::object sorted_boxes = boxes[order];
    py::object sorted_scores = scores[order];
    py::object sorted_labels = labels[order];

    py::object mask = label_mask(np, sorted_labels, a[1]);
    return py::make_tuple(sorted_boxes[mask], sorted_scores[mask], sorted_labels[mask]);
}

}  // namespace

const FunctionSpec process_gdino_results_spec{
    "process_gdino_results",
    R"(gdino_results, target_label="pig")",
    "Process Grounding DINO results to filter boxes, scores, and labels based on a target label.\n"
    "\n"
    "Args:\n"
    "    gdino_results: the detector's post-processed results; element 0 holds \"scores\", \"labels\" and \"boxes\".\n"
    "    target_label: the label to keep; when no detection carries it, every detection is kept.\n"
    "\n"
    "Returns:\n"
    "    (boxes, scores, labels) as NumPy arrays, top to bottom, then left to right.",
    process_gdino_results,
};

}  // namespace vexo
