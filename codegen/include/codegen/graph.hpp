/// @file
/// The compute graph: identifiers, shapes, construction, shape inference and repeat regions.
#pragma once

#include "codegen/graph/compute_graph.hpp"
#include "codegen/graph/constructors.hpp"
#include "codegen/graph/operation.hpp"
#include "codegen/graph/operators.hpp"
#include "codegen/graph/repeat.hpp"
#include "codegen/graph/shape_inference.hpp"
#include "codegen/graph/types.hpp"
