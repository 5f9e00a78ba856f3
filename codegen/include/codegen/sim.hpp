// Numbers through the pipeline: host tensors, reference evaluation, simulation and checking.
#pragma once

#include "codegen/sim/check.hpp"
#include "codegen/sim/error.hpp"
#include "codegen/sim/kernel.hpp"
#include "codegen/sim/reference.hpp"
#include "codegen/sim/rounding.hpp"
#include "codegen/sim/simulator.hpp"
#include "codegen/sim/tensor.hpp"
#include "codegen/sim/work.hpp"
