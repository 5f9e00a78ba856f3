// codegen.low: tile lowering, the low-level program and its summary.
#include "codegen/io/summary.hpp"
#include "convert.hpp"

namespace codegen_python {

namespace {

using namespace codegen::low;

}  // namespace

void bind_low(py::module_& low) {
    // Each type listed here is registered as a Python class in this submodule. The functions
    // defined after it take and return these types.
    bind_all<LowShardId, ExchangePhaseId, ShardExtent, ShardView, ShardDefinition, LowShard, LogicalExchange,
             ExchangePhase, KernelOperand, TileKernel, KernelRun, RepeatCarried, RepeatInvariant, RepeatIterated,
             RepeatRun, TileWork, TileWorkList, LowInput, LowValue, LowProgram, ExchangeMode, LowLoweringConfig,
             ExchangeTraffic, codegen::io::WorkEntryCounts, codegen::io::TileSummary>(low);

    low.def("lower_to_tiles",
            [](const codegen::mid::MidGraph& graph, const LowLoweringConfig& config) {
                // Default-constructing the expected holds a LowProgram value. The assignment
                // inside the block replaces it with lowering's result or error.
                std::expected<LowProgram, LowLoweringError> program;
                {
                    // The interpreter lock is released only while the C++ lowering runs, so other
                    // Python threads can run meanwhile. It is taken back when the block closes.
                    py::gil_scoped_release release;
                    program = lower_to_tiles(graph, config);
                }
                // unwrap runs after the lock is held again, because its program or its error goes
                // back to Python.
                return unwrap(std::move(program));
            },
            py::arg("graph"), py::arg("config"),
            "Tile lowering: per-tile shards, exchange phases and work for config.tile_count tiles.");
    low.def("exchange_traffic", &exchange_traffic, py::arg("program"),
            "Bytes the program's exchanges move, the most one tile receives, and the least its runs need moved.");
    low.def("shard_extents",
            [](const TensorType& tensor_type) { return to_python(unwrap(shard_extents(tensor_type))); },
            py::arg("tensor_type"), "One extent list per tile of the type's tiling, in tile order.");
    low.def("summarize", &codegen::io::summarize, py::arg("program"), py::arg("planned"),
            "The counts `vekc tiles --summary` prints: shards, exchanges, kernel runs, views, work entries and\n"
            "the planned graph's estimated cost, and the exchange traffic against its lower bound.");
    // The method is attached to the LowProgram class that bind_all registered above. Both
    // p.summary(planned) and summarize(p, planned) call the same codegen::io::summarize.
    auto program = py::type::of<LowProgram>();
    // With py::is_method, the LowProgram instance arrives as the first argument, so Python passes
    // only `planned`.
    program.attr("summary") = py::cpp_function(
        [](const LowProgram& p, const codegen::mid::MidGraph& planned) { return codegen::io::summarize(p, planned); },
        py::is_method(program), py::name("summary"), py::arg("planned"),
        "summarize(self, planned): the program's summary.");
}

}  // namespace codegen_python
