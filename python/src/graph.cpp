// codegen.graph: the compute graph, its records and its construction calls.
#include <memory>

#include "convert.hpp"

namespace codegen_python {

namespace {

using namespace codegen::graph;

// The region builder as Python sees it: usable only while its repeat's body function runs, since
// the builder borrows the graph's counters for that long. Afterwards every call is refused.
struct BodyBuilder {
    // Null once the body has returned; until then it points at the builder that g.repeat hands to
    // the body callback.
    RegionBuilder* builder = nullptr;

    // Every bound method calls get first, so a builder kept past its body raises ValueError
    // instead of reaching a builder that is no longer valid.
    RegionBuilder& get() const {
        if (builder == nullptr) {
            throw py::value_error("this region builder belongs to a repeat body that is already built");
        }
        return *builder;
    }
};

// Converts a Python sequence to value identifiers; what names the argument in any conversion
// error.
std::vector<ValueId> ids(py::handle values, std::string_view what) {
    return from_python<std::vector<ValueId>>(values, what);
}

// Does the same for result shapes, which operation uses on both the graph and the builder.
std::vector<TensorShape> shapes(py::handle values, std::string_view what) {
    return from_python<std::vector<TensorShape>>(values, what);
}

}  // namespace

void bind_graph(py::module_& graph) {
    // The value types are registered before the classes below, because those classes' methods take
    // and return these types.
    bind_all<ValueId, OperationId, ValueSequenceId, GraphInputKind, UnaryFunctionKind, BinaryFunctionKind,
             RowFunctionKind, MovementKind, JoinKind, UnaryFunction, BinaryFunction, RowWiseFunction,
             LayerNormalizationFunction, MovementFunction, JoinFunction, GraphInput,
             ValueSequence, Region, Repeat, OperationKind, Operation, RepeatArguments>(graph);

    // Gives the UnaryFunction for a kind, ready to pass to unary.
    graph.def("unary_function", [](UnaryFunctionKind f) { return to_python(unary_function(f)); }, py::arg("function"),
              "The unary function with its attributes at their defaults.");

    // The Python name is RegionBuilder, but each instance is a BodyBuilder that wraps a pointer;
    // every method unwraps the builder's result and raises its error.
    py::class_<BodyBuilder>(graph, "RegionBuilder",
                            "Builds one repeat body; handed to the body function of ComputeGraph.repeat.")
        .def("add", [](const BodyBuilder& b, ValueId left, ValueId right) { return unwrap(b.get().add(left, right)); },
             py::arg("left"), py::arg("right"))
        .def("gemm", [](const BodyBuilder& b, ValueId left, ValueId right) { return unwrap(b.get().gemm(left, right)); },
             py::arg("left"), py::arg("right"))
        .def("unary", [](const BodyBuilder& b, const UnaryFunction& f, ValueId input) { return unwrap(b.get().unary(f, input)); },
             py::arg("function"), py::arg("input"))
        .def("binary",
             [](const BodyBuilder& b, BinaryFunctionKind f, ValueId left, ValueId right) {
                 // Unlike unary, binary takes a bare function kind rather than a function record.
                 return unwrap(b.get().binary(f, left, right));
             },
             py::arg("function"), py::arg("left"), py::arg("right"))
        .def("row_wise",
             [](const BodyBuilder& b, const RowWiseFunction& f, ValueId input) { return unwrap(b.get().row_wise(f, input)); },
             py::arg("function"), py::arg("input"))
        .def("layer_normalization",
             [](const BodyBuilder& b, const LayerNormalizationFunction& f, ValueId input, ValueId scale, ValueId bias) {
                 return unwrap(b.get().layer_normalization(f, input, scale, bias));
             },
             py::arg("function"), py::arg("input"), py::arg("scale"), py::arg("bias"))
        .def("movement",
             [](const BodyBuilder& b, const MovementFunction& f, ValueId input) { return unwrap(b.get().movement(f, input)); },
             py::arg("function"), py::arg("input"))
        .def("join",
             [](const BodyBuilder& b, const JoinFunction& f, ValueId first, ValueId second) {
                 return unwrap(b.get().join(f, first, second));
             },
             py::arg("function"), py::arg("first"), py::arg("second"))
        .def("inferred_result",
             [](const BodyBuilder& b, const OperationKind& kind, py::handle inputs) {
                 return unwrap(b.get().inferred_result(kind, ids(inputs, "inputs")));
             },
             py::arg("kind"), py::arg("inputs"))
        .def("operation",
             [](const BodyBuilder& b, const OperationKind& kind, py::handle inputs, py::handle result_shapes) {
                 // The result of operation is converted with to_python, while the single-operation
                 // methods return their value exactly as pybind11 casts it.
                 return to_python(unwrap(
                     b.get().operation(kind, ids(inputs, "inputs"), shapes(result_shapes, "result_shapes"))));
             },
             py::arg("kind"), py::arg("inputs"), py::arg("result_shapes"))
        .def("arguments", [](const BodyBuilder& b) { return to_python(b.get().arguments()); })
        .def("operations", [](const BodyBuilder& b) { return to_python(b.get().operations()); })
        .def("values", [](const BodyBuilder& b) { return to_python(b.get().values()); })
        .def("shapes", [](const BodyBuilder& b) { return to_python(b.get().shapes()); })
        .def("__repr__", [](const BodyBuilder& b) { return text::to_string(b.get()); });

    py::class_<ComputeGraph> cls(graph, "ComputeGraph",
                                 "A compute graph; it only grows, and a refused call leaves it unchanged.");
    cls.def(py::init<>());
    cls.def("host_input",
            [](ComputeGraph& g, const std::string& name, py::handle shape) {
                // host_input and parameter take a plain list of uint32 dimensions, while input
                // takes a TensorShape and an explicit kind.
                const auto dims = from_python<std::vector<std::uint32_t>>(shape, "shape");
                return unwrap(g.host_input(name, dims));
            },
            py::arg("name"), py::arg("shape"));
    cls.def("parameter",
            [](ComputeGraph& g, const std::string& name, py::handle shape) {
                const auto dims = from_python<std::vector<std::uint32_t>>(shape, "shape");
                return unwrap(g.parameter(name, dims));
            },
            py::arg("name"), py::arg("shape"));
    cls.def("input",
            [](ComputeGraph& g, const std::string& name, GraphInputKind kind, py::handle shape) {
                return unwrap(g.input(name, kind, from_python<TensorShape>(shape, "shape")));
            },
            py::arg("name"), py::arg("kind"), py::arg("shape"));
    cls.def("gemm", [](ComputeGraph& g, ValueId left, ValueId right) { return unwrap(g.gemm(left, right)); },
            py::arg("left"), py::arg("right"));
    cls.def("add", [](ComputeGraph& g, ValueId left, ValueId right) { return unwrap(g.add(left, right)); },
            py::arg("left"), py::arg("right"));
    cls.def("gelu", [](ComputeGraph& g, ValueId input) { return unwrap(g.gelu(input)); }, py::arg("input"));
    cls.def("flash_attention",
            [](ComputeGraph& g, ValueId query, ValueId key, ValueId value) {
                return unwrap(g.flash_attention(query, key, value));
            },
            py::arg("query"), py::arg("key"), py::arg("value"));
    cls.def("unary", [](ComputeGraph& g, const UnaryFunction& f, ValueId input) { return unwrap(g.unary(f, input)); },
            py::arg("function"), py::arg("input"),
            "An elementwise unary function; UnaryFunction(function=..., alpha=..., beta=...).");
    cls.def("binary",
            [](ComputeGraph& g, BinaryFunctionKind f, ValueId left, ValueId right) { return unwrap(g.binary(f, left, right)); },
            py::arg("function"), py::arg("left"), py::arg("right"));
    cls.def("row_wise", [](ComputeGraph& g, const RowWiseFunction& f, ValueId input) { return unwrap(g.row_wise(f, input)); },
            py::arg("function"), py::arg("input"));
    cls.def("layer_normalization",
            [](ComputeGraph& g, const LayerNormalizationFunction& f, ValueId input, ValueId scale, ValueId bias) {
                return unwrap(g.layer_normalization(f, input, scale, bias));
            },
            py::arg("function"), py::arg("input"), py::arg("scale"), py::arg("bias"));
    cls.def("movement", [](ComputeGraph& g, const MovementFunction& f, ValueId input) { return unwrap(g.movement(f, input)); },
            py::arg("function"), py::arg("input"),
            "A movement of data; MovementFunction(movement=..., axes=..., shape=..., starts=..., steps=..., indices=...).");
    cls.def("join",
            [](ComputeGraph& g, const JoinFunction& f, ValueId first, ValueId second) {
                return unwrap(g.join(f, first, second));
            },
            py::arg("function"), py::arg("first"), py::arg("second"),
            "Two inputs joined; JoinFunction(join=..., axis=..., shape=..., mask=...).");
    cls.def("inferred_result",
            [](ComputeGraph& g, const OperationKind& kind, py::handle inputs) {
                return unwrap(g.inferred_result(kind, ids(inputs, "inputs")));
            },
            py::arg("kind"), py::arg("inputs"));
    cls.def("operation",
            [](ComputeGraph& g, const OperationKind& kind, py::handle inputs, py::handle result_shapes) {
                return to_python(
                    unwrap(g.operation(kind, ids(inputs, "inputs"), shapes(result_shapes, "result_shapes"))));
            },
            py::arg("kind"), py::arg("inputs"), py::arg("result_shapes"));
    cls.def("value_sequence",
            [](ComputeGraph& g, const std::string& name, py::handle values) {
                return unwrap(g.value_sequence(name, ids(values, "values")));
            },
            py::arg("name"), py::arg("values"));
    cls.def(
        "repeat",
        [](ComputeGraph& g, py::handle count_object, py::handle carried, py::handle invariants, py::handle iterated,
           py::function build) {
            // Every argument is converted before g.repeat is called, so a malformed count or list
            // raises, naming its argument, before this call reaches the graph.
            const auto count = from_python<std::uint32_t>(count_object, "count");
            const auto carried_ids = ids(carried, "carried");
            const auto invariant_ids = ids(invariants, "invariants");
            // The iterated operands are value sequence identifiers, as value_sequence returns, not
            // value identifiers.
            const auto iterated_ids = from_python<std::vector<ValueSequenceId>>(iterated, "iterated");
            // build is captured by reference; the callback is handed to g.repeat below and returns
            // either the body's value identifiers or a GraphError.
            RegionBuild body = [&build](RegionBuilder& builder,
                                        const RepeatArguments& arguments)
                -> std::expected<std::vector<ValueId>, GraphError> {
                // py::cast of a BodyBuilder value makes a Python object that owns its own copy,
                // and that copy holds the pointer to the library's builder.
                py::object handle = py::cast(BodyBuilder{&builder});
                // Expire's destructor clears that copy's pointer on every exit from the callback,
                // whether by normal return or by an exception from build. A builder that the
                // Python body stored elsewhere therefore turns into the refusing state that get
                // checks.
                struct Expire {
                    py::object& handle;
                    // cast<BodyBuilder&> reaches the copy held inside the Python object rather
                    // than making a new one, so every Python reference to the builder sees the
                    // cleared pointer.
                    ~Expire() { handle.cast<BodyBuilder&>().builder = nullptr; }
                } expire{handle};
                // build receives the builder and the RepeatArguments; a Python exception it raises
                // propagates out as a C++ exception, and Expire still runs on the way.
                py::object yields = build(handle, arguments);
                // The yields must convert to a list of ValueIds; a conversion failure raises,
                // naming the body's yields.
                return from_python<std::vector<ValueId>>(yields, "the yields of the repeat body");
            };
            return to_python(unwrap(g.repeat(count, carried_ids, invariant_ids, iterated_ids, body)));
        },
        py::arg("count"), py::arg("carried"), py::arg("invariants"), py::arg("iterated"), py::arg("build"),
        "A counted loop. `build(builder, arguments)` is called once, if the arguments pass their checks,\n"
        "and returns the body's yields; the builder may be used only while it runs.");
    // set_outputs returns None on success; a refusal raises through unwrap.
    cls.def("set_outputs",
            [](ComputeGraph& g, py::handle outputs) { unwrap(g.set_outputs(ids(outputs, "outputs"))); },
            py::arg("outputs"));
    // Each inspection converts the graph's state at the time of the call, so it includes every
    // operation added up to then.
    cls.def("inputs", [](const ComputeGraph& g) { return to_python(g.inputs()); });
    cls.def("sequences", [](const ComputeGraph& g) { return to_python(g.sequences()); });
    cls.def("operations", [](const ComputeGraph& g) { return to_python(g.operations()); });
    cls.def("outputs", [](const ComputeGraph& g) { return to_python(g.outputs()); });
    cls.def("value_shape", [](const ComputeGraph& g, ValueId value) { return to_python(g.value_shape(value)); },
            py::arg("value"));
    cls.def("value_shapes", [](const ComputeGraph& g) { return to_python(g.value_shapes()); });
    add_common<ComputeGraph>(cls);
    // The graph only grows, so setting __hash__ to None makes its instances unhashable.
    cls.attr("__hash__") = py::none();

    // infer_shape needs no graph: shapes is a Python mapping from each input value identifier to
    // its TensorShape, and the result shape of the kind is computed from those shapes alone.
    graph.def("infer_shape",
              [](const OperationKind& kind, py::handle inputs, py::handle shapes_by_value) {
                  return to_python(unwrap(infer_shape(kind, ids(inputs, "inputs"),
                                                      from_python<std::map<ValueId, TensorShape>>(shapes_by_value,
                                                                                                  "shapes"))));
              },
              py::arg("kind"), py::arg("inputs"), py::arg("shapes"));
}

}  // namespace codegen_python
