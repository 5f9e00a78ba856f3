/// @file
/// Format planning: tensor formats, the operator catalogue, the cost model and the mid-level graph.
#pragma once

#include "codegen/mid/candidate.hpp"
#include "codegen/mid/catalogue.hpp"
#include "codegen/mid/cost_model.hpp"
#include "codegen/mid/layout.hpp"
#include "codegen/mid/mid_graph.hpp"
#include "codegen/mid/planning.hpp"
#include "codegen/mid/operator.hpp"
#include "codegen/mid/precision.hpp"
#include "codegen/mid/precision_floor.hpp"
#include "codegen/mid/tensor_type.hpp"
#include "codegen/mid/verify.hpp"
