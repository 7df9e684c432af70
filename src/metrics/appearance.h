// Appearance comparison shared with the overlap review.
#pragma once

#include "module/registry.h"

namespace vexo {

// Cosine similarities of two feature lists (rows: new, columns: old), float64,
// minus infinity wherever either entry is None.
py::object cosine_score_matrix(py::handle image_features_new, py::handle image_features_old);

}  // namespace vexo
