// The Python module `codegen`: the library under its C++ names, in the submodules graph, mid and
// low, with emission, the encoders, the emulator and file reading at the top level.
#include "convert.hpp"

PYBIND11_MODULE(codegen, top) {
    namespace py = pybind11;
    top.doc() = "The codegen library: compute graphs, format planning, tile lowering and code emission.";
    top.attr("__version__") = CODEGEN_VERSION;
    py::module_ graph = top.def_submodule("graph", "The compute graph: identifiers, shapes and construction.");
    py::module_ mid = top.def_submodule("mid", "Format planning: formats, the operator catalogue and cost models.");
    py::module_ low = top.def_submodule("low", "Tile lowering: shards, exchange phases and per-tile work.");
    // `import codegen.graph` finds the submodules as well as attribute access does.
    py::dict modules = py::module_::import("sys").attr("modules");
    modules["codegen.graph"] = graph;
    modules["codegen.mid"] = mid;
    modules["codegen.low"] = low;

    codegen_python::bind_errors(top, graph, mid, low);
    codegen_python::bind_sequence_view(top);
    codegen_python::bind_graph(graph);
    codegen_python::bind_mid(mid);
    codegen_python::bind_low(low);
    codegen_python::bind_emit(top);
    codegen_python::bind_files(top);
    py::module_ place = top.def_submodule("place", "Placement: lowered programs on a machine, memory plans and manifests.");
    modules["codegen.place"] = place;
    codegen_python::bind_place(place, top.attr("Error"));
#ifdef CODEGEN_PYTHON_SIM
    py::module_ sim = top.def_submodule("sim", "Numbers: reference evaluation, simulation and checks with NumPy arrays.");
    modules["codegen.sim"] = sim;
    codegen_python::bind_sim(sim, top.attr("Error"));
    py::module_ machine = top.def_submodule("machine", "The whole machine: placed programs run on every tile's memory.");
    modules["codegen.machine"] = machine;
    codegen_python::bind_machine(machine);
#endif
}
