// codegen.mid: formats, the operator catalogue, cost models and format planning.
#include <array>

#include "codegen/io/views.hpp"
#include "convert.hpp"

namespace codegen_python {

namespace {

using namespace codegen::mid;
using codegen::graph::ComputeGraph;

// A cost from a Python cost model: an int from 0 to 2^64 - 1, or a TypeError or ValueError that
// names the method.
std::uint64_t cost_from_python(py::handle result, const char* method) {
    // The label is built on each call, for example "CostModel.cast_cost result", so a bad return
    // value names the method that produced it.
    return integer_from_python<std::uint64_t>(result, std::string("CostModel.") + method + " result");
}

// A cost model written in Python: a subclass of codegen.mid.CostModel implementing the three
// methods. Planning may run without the GIL, so each call takes it; an exception the method
// raises propagates out of planning with its traceback.
class PythonCostModel : public CostModel {
public:
    // The inputs view is copied into a vector and converted to a Python list before the Python
    // method is called.
    std::uint64_t operator_cost(const MidOperator& operator_, codegen::support::ListView<TensorType> inputs,
                                const TensorType& output) const override {
        // The lock is taken before any Python object is touched. lower and decisions_of call these
        // methods from C++ after releasing it.
        py::gil_scoped_acquire gil;
        // The override is looked up on every call rather than once, so the method the object's
        // class holds at pricing time is the one that runs.
        py::function method = override_of("operator_cost");
        return cost_from_python(method(operator_, to_python(inputs.to_vector()), output), "operator_cost");
    }
    std::uint64_t rearrange_cost(const TensorShape& shape, const Precision& precision, const Layout& from,
                                 const Layout& to) const override {
        py::gil_scoped_acquire gil;
        py::function method = override_of("rearrange_cost");
        return cost_from_python(method(to_python(shape), precision, from, to), "rearrange_cost");
    }
    std::uint64_t cast_cost(const TensorShape& shape, const Precision& from, const Precision& to) const override {
        py::gil_scoped_acquire gil;
        py::function method = override_of("cast_cost");
        return cost_from_python(method(to_python(shape), from, to), "cast_cost");
    }

private:
    py::function override_of(const char* name) const {
        // py::get_override returns an empty function when the object's Python class has no
        // Python-level definition of `name`. For example, a subclass that defines only
        // operator_cost fails with a TypeError at its first rearrange_cost call.
        py::function method = py::get_override(static_cast<const CostModel*>(this), name);
        if (!method) {
            // The message takes the class name by casting this back to its Python object and
            // reading its type's __name__.
            throw py::type_error(std::string("cost model ") +
                                 std::string(py::str(py::type::handle_of(py::cast(static_cast<const CostModel*>(this)))
                                                         .attr("__name__"))) +
                                 " does not implement " + name);
        }
        return method;
    }
};

// The planning decisions, made without the interpreter's lock on a copy of the graph, since
// another thread may grow the caller's graph meanwhile.
std::vector<PlanDecision> decisions_of(const ComputeGraph& graph, const LoweringConfig& config,
                                       const CostModel& costs) {
    std::expected<std::vector<PlanDecision>, LoweringError> decisions;
    {
        // The copy is made while the lock is still held, before it is released on the next line.
        const ComputeGraph own = graph;
        // While released, a Python cost model takes the lock again for each price it computes.
        py::gil_scoped_release release;
        decisions = explain_plans(own, config, costs);
    }
    // unwrap runs with the lock held again, so its result or error can go back to Python.
    return unwrap(std::move(decisions));
}

// N must be known at compile time because pointwise_operator_candidate takes a std::array of N
// formats. The caller passes an inputs vector of exactly N elements.
template <std::size_t N>
OperatorCandidate pointwise(const MidOperator& operator_, const std::vector<TensorFormat>& inputs,
                            const TensorFormat& output) {
    // The array is default-constructed and then filled by copying the first N inputs.
    std::array<TensorFormat, N> formats;
    for (std::size_t i = 0; i < N; ++i) formats[i] = inputs[i];
    return pointwise_operator_candidate<N>(operator_, formats, output);
}

}  // namespace

void bind_mid(py::module_& mid) {
    bind_all<MidValueId, Precision, AmpOrder, ElementOrder, MemoryClass, TensorAxis, Padding, AxisTiling,
             TensorTiling, Layout, TensorFormat, TensorType, OperandRequirement, MemoryOperand, MemoryRelation,
             OutputAliasing, OperatorRequirements, AccumulationPrecision, MidOperator,
             GemmKernelMode, TileKernelSpec, OperatorDispatch, MidValue, MidInput, OperatorPlan, Plan, MidRegion,
             MidRepeat, MidOperationKind, MidOperation, MidGraph, PricedPlan, PlanDecision>(mid);
    // These two take the arguments of their C++ constructors, which fill in the other fields.
    bind_record<OperatorCandidate>(mid, false).def(
        py::init([](const MidOperator& operator_, py::handle inputs, const OperandRequirement& output) {
            // `inputs` may be any Python value that from_python can read as a list of
            // requirements. The label "inputs" names it in a conversion error.
            return OperatorCandidate(operator_, from_python<std::vector<OperandRequirement>>(inputs, "inputs"), output);
        }),
        py::arg("operator"), py::arg("inputs"), py::arg("output"),
        "The operator's default dispatch, aliasing Fresh and no memory relations.");
    bind_record<LoweringConfig>(mid, false).def(
        py::init([](py::handle tile_count, py::handle inputs, py::handle operator_candidates) {
            // The tile-count constructor supplies the default catalogue and empty input formats.
            LoweringConfig config(from_python<std::uint16_t>(tile_count, "tile_count"));
            // A given value replaces the field rather than merging with it. For example,
            // operator_candidates=[] leaves an empty catalogue, while None keeps the default.
            if (!inputs.is_none()) config.inputs = from_python<std::map<ValueId, TensorFormat>>(inputs, "inputs");
            if (!operator_candidates.is_none()) {
                config.operator_candidates =
                    from_python<std::vector<OperatorCandidate>>(operator_candidates, "operator_candidates");
            }
            return config;
        }),
        py::arg("tile_count"), py::arg("inputs") = py::none(), py::arg("operator_candidates") = py::none(),
        "The default catalogue for `tile_count` and no input formats, unless given.");

    auto precision_class = py::type::of<Precision>();
    // The lambda is attached as a method, not a property, so Python calls p.bytes().
    precision_class.attr("bytes") = py::cpp_function([](const Precision& p) { return p.bytes(); }, py::is_method(precision_class),
                                               py::name("bytes"), "Bytes per element.");

    auto tensor_axis = py::type::of<TensorAxis>();
    // A failed resolve is unwrapped into the raised LayoutError.
    tensor_axis.attr("resolve") = py::cpp_function(
        [](const TensorAxis& axis, std::size_t rank) { return unwrap(axis.resolve(rank)); },
        py::is_method(tensor_axis), py::name("resolve"), py::arg("rank"),
        "The axis position in a shape of `rank` dimensions; LayoutError AxisOutOfRange if none.");

    auto tiling = py::type::of<TensorTiling>();
    // Wrapping it in staticmethod lets it be called on the class itself, as in
    // TensorTiling.sharded(axis, 4). The Layout builders below work the same way.
    tiling.attr("replicated") = py::staticmethod(
        py::cpp_function(&TensorTiling::replicated, py::name("replicated"), py::arg("tile_count")));
    tiling.attr("sharded") = py::staticmethod(
        py::cpp_function(&TensorTiling::sharded, py::name("sharded"), py::arg("axis"), py::arg("tile_count")));

    auto layout = py::type::of<Layout>();
    layout.attr("row_major") = py::staticmethod(py::cpp_function(&Layout::row_major, py::name("row_major"), py::arg("tiling")));
    layout.attr("row_sharded") = py::staticmethod(py::cpp_function(&Layout::row_sharded, py::name("row_sharded"), py::arg("n")));
    layout.attr("head_sharded") =
        py::staticmethod(py::cpp_function(&Layout::head_sharded, py::name("head_sharded"), py::arg("n")));
    layout.attr("amp_left") =
        py::staticmethod(py::cpp_function(&Layout::amp_left, py::name("amp_left"), py::arg("inner"), py::arg("n")));
    layout.attr("amp_right") =
        py::staticmethod(py::cpp_function(&Layout::amp_right, py::name("amp_right"), py::arg("inner"), py::arg("n")));
    layout.attr("amp_output") = py::staticmethod(py::cpp_function(&Layout::amp_output, py::name("amp_output"), py::arg("n")));
    layout.attr("padded_shape") = py::cpp_function(
        [](const Layout& l, py::handle shape) {
            // The shape is converted from any Python value first. A layout that cannot hold it is
            // then unwrapped into a raised error.
            return to_python(unwrap(l.padded_shape(from_python<TensorShape>(shape, "shape"))));
        },
        py::is_method(layout), py::name("padded_shape"), py::arg("shape"),
        "The shape with every tiled axis padded to whole blocks; LayoutError if the layout cannot hold it.");
    mid.def("physical_elements", [](py::handle shape, const Layout& l) {
        // physical_elements returns its result directly, with no unwrap, so it reports no error of
        // its own.
        return physical_elements(from_python<TensorShape>(shape, "shape"), l);
    }, py::arg("shape"), py::arg("layout"));

    auto requirement = py::type::of<OperandRequirement>();
    requirement.attr("with_access_tail") = py::cpp_function(
        [](const OperandRequirement& r, std::uint32_t bytes) { return r.with_access_tail(bytes); },
        py::is_method(requirement), py::name("with_access_tail"), py::arg("bytes"));

    auto candidate = py::type::of<OperatorCandidate>();
    candidate.attr("with_memory_relation") = py::cpp_function(
        [](const OperatorCandidate& c, const MemoryRelation& relation) { return c.with_memory_relation(relation); },
        py::is_method(candidate), py::name("with_memory_relation"), py::arg("relation"));
    candidate.attr("with_output_aliasing") = py::cpp_function(
        [](const OperatorCandidate& c, const OutputAliasing& aliasing) { return c.with_output_aliasing(aliasing); },
        py::is_method(candidate), py::name("with_output_aliasing"), py::arg("aliasing"));
    candidate.attr("supports") = py::cpp_function(
        [](const OperatorCandidate& c, py::handle inputs, py::handle output) {
            // The inputs are full tensor types, but the output is only a shape.
            return c.supports(from_python<std::vector<TensorType>>(inputs, "inputs"),
                              from_python<TensorShape>(output, "output"));
        },
        py::is_method(candidate), py::name("supports"), py::arg("inputs"), py::arg("output"));
    auto config_class = py::type::of<LoweringConfig>();
    config_class.attr("with_input") = py::cpp_function(
        [](const LoweringConfig& c, codegen::graph::ValueId value, const TensorFormat& format) {
            // with_input is a const method, so c is left as it was and the result is the changed
            // copy.
            return c.with_input(value, format);
        },
        py::is_method(config_class), py::name("with_input"), py::arg("value"), py::arg("format"),
        "The same configuration with the arriving format of graph input `value` recorded.");

    mid.def("valid_requirement", [](const OperandRequirement& r, py::handle shape) {
        return valid_requirement(r, from_python<TensorShape>(shape, "shape"));
    }, py::arg("requirement"), py::arg("shape"));
    mid.def("valid_memory_operand", &valid_memory_operand, py::arg("operand"), py::arg("input_count"));
    mid.def("default_dispatch", &default_dispatch, py::arg("operator"));
    mid.def("operator_matches", &operator_matches, py::arg("operation"), py::arg("operator"));
    mid.def("pointwise_operator_candidate",
            [](const MidOperator& operator_, py::handle inputs, const TensorFormat& output) {
                // The list is converted to a vector first so that its length can choose the arity.
                const auto formats = from_python<std::vector<TensorFormat>>(inputs, "inputs");
                // The runtime count picks a compiled arity. For example, two formats call
                // pointwise<2>, while an empty list or four formats raise ValueError before any
                // candidate is built.
                switch (formats.size()) {
                    case 1: return pointwise<1>(operator_, formats, output);
                    case 2: return pointwise<2>(operator_, formats, output);
                    case 3: return pointwise<3>(operator_, formats, output);
                    default: throw py::value_error("pointwise_operator_candidate takes 1 to 3 input formats");
                }
            },
            py::arg("operator"), py::arg("inputs"), py::arg("output"));
    mid.def("amp_gemm_operator_candidate", &amp_gemm_operator_candidate, py::arg("precision"), py::arg("inner"),
            py::arg("left_tail"), py::arg("tile_count"));
    mid.def("default_operator_candidates",
            [](py::handle tile_count) {
                // The tile count is read through from_python under the label "tile_count". The
                // catalogue comes back as a Python list, as it does in the two functions below.
                return to_python(default_operator_candidates(from_python<std::uint16_t>(tile_count, "tile_count")));
            },
            py::arg("tile_count"));
    mid.def("function_operator_candidates",
            [](py::handle tile_count) {
                return to_python(function_operator_candidates(from_python<std::uint16_t>(tile_count, "tile_count")));
            },
            py::arg("tile_count"));
    mid.def("extended_operator_candidates",
            [](py::handle tile_count) {
                return to_python(extended_operator_candidates(from_python<std::uint16_t>(tile_count, "tile_count")));
            },
            py::arg("tile_count"),
            "The default catalogue followed by additions and attention whose broadcast operands are replicated.");
    mid.def("at_least",
            [](py::handle precision, const Precision& floor) {
                // AccumulationPrecision is tested first and cast directly. Any other value goes
                // through from_python as a Precision, so a value that is neither raises a
                // conversion error that names "precision".
                if (py::isinstance<AccumulationPrecision>(precision)) return at_least(precision.cast<AccumulationPrecision>(), floor);
                return at_least(from_python<Precision>(precision, "precision"), floor);
            },
            py::arg("precision"), py::arg("floor"),
            "Whether a Precision (or an AccumulationPrecision) is at least as wide as `floor`: F32 > F16 > F8F143.");
    mid.def("computes_at_least", &computes_at_least, py::arg("candidate"), py::arg("floor"),
            "Whether every operand format of `candidate` and every precision its operator carries is at least `floor`.");
    mid.def("candidates_at_least",
            [](py::handle candidates, const Precision& floor) {
                // The catalogue is converted to a vector, filtered in C++ and returned as a new
                // Python list.
                return to_python(candidates_at_least(
                    from_python<std::vector<OperatorCandidate>>(candidates, "candidates"), floor));
            },
            py::arg("candidates"), py::arg("floor"),
            "The candidates that compute at least in `floor`, in their order: a catalogue kept at a precision.");

    // Naming PythonCostModel as the second template argument makes it pybind11's trampoline. The
    // library's virtual pricing calls on a Python subclass instance therefore go through its
    // methods and get_override.
    py::class_<CostModel, PythonCostModel>(mid, "CostModel",
                                           "Prices planning choices; subclass it and implement operator_cost,\n"
                                           "rearrange_cost and cast_cost, each returning an int from 0 to 2**64 - 1.")
        .def(py::init<>())
        .def("operator_cost",
             [](const CostModel& m, const MidOperator& operator_, py::handle inputs, const TensorType& output) {
                 return m.operator_cost(operator_, from_python<std::vector<TensorType>>(inputs, "inputs"), output);
             },
             py::arg("operator"), py::arg("inputs"), py::arg("output"))
        .def("rearrange_cost",
             [](const CostModel& m, py::handle shape, const Precision& precision, const Layout& from,
                const Layout& to) {
                 // The Python argument is named from_ because `from` is a Python keyword.
                 return m.rearrange_cost(from_python<TensorShape>(shape, "shape"), precision, from, to);
             },
             py::arg("shape"), py::arg("precision"), py::arg("from_"), py::arg("to"))
        .def("cast_cost",
             [](const CostModel& m, py::handle shape, const Precision& from, const Precision& to) {
                 return m.cast_cost(from_python<TensorShape>(shape, "shape"), from, to);
             },
             py::arg("shape"), py::arg("from_"), py::arg("to"));
    // py::is_final stops Python from subclassing ToyCostModel. With __eq__ true for any two
    // instances and __hash__ always 0, equal objects hash alike.
    py::class_<ToyCostModel, CostModel>(mid, "ToyCostModel", py::is_final(),
                                        "The library's model of element counts and bytes moved.")
        .def(py::init<>())
        .def("__repr__", [](const ToyCostModel& m) { return text::to_string(m); })
        .def("__eq__", [](const ToyCostModel&, py::object other) { return py::isinstance<ToyCostModel>(other); })
        .def("__hash__", [](const ToyCostModel&) { return 0; });
    mid.def("saturating_add", &saturating_add, py::arg("a"), py::arg("b"));
    mid.def("saturating_mul", &saturating_mul, py::arg("a"), py::arg("b"));

    mid.def("lower",
            [](const ComputeGraph& graph, const LoweringConfig& config, const CostModel& costs) {
                std::expected<MidGraph, LoweringError> planned;
                {
                    // The copy is taken before the lock is released, under the lock.
                    const ComputeGraph own = graph;  // another thread may grow the caller's graph meanwhile
                    // Planning runs without the lock. PythonCostModel takes it back for each price
                    // it asks for.
                    py::gil_scoped_release release;
                    planned = lower(own, config, costs);
                }
                // unwrap runs after the block ends, with the lock held again.
                return unwrap(std::move(planned));
            },
            py::arg("graph"), py::arg("config"), py::arg("costs"),
            "Format planning: every operation gets the cheapest usable plan under `costs`.");
    mid.def("explain_plans",
            [](const ComputeGraph& graph, const LoweringConfig& config, const CostModel& costs) {
                // explain_plans and explain both go through decisions_of, so they copy the graph
                // and release the lock the same way.
                return to_python(decisions_of(graph, config, costs));
            },
            py::arg("graph"), py::arg("config"), py::arg("costs"),
            "Every operator's usable plans with their prices and the one chosen, in planning order.");
    mid.def("explain",
            [](const ComputeGraph& graph, const LoweringConfig& config, const CostModel& costs) {
                // Only planning runs without the lock. The text is built from the decisions after
                // decisions_of has returned with the lock held.
                return codegen::io::explanation_text(decisions_of(graph, config, costs));
            },
            py::arg("graph"), py::arg("config"), py::arg("costs"),
            "The explanation `vekc explain` prints: every operator's plans, the chosen one marked with *.");
    mid.def("explanation_text",
            [](py::handle decisions) {
                // Decisions returned by explain_plans can be converted back here. This lets the
                // text be made from a list that Python has filtered or reordered.
                return codegen::io::explanation_text(from_python<std::vector<PlanDecision>>(decisions, "decisions"));
            },
            py::arg("decisions"));
    mid.def("plans",
            [](const codegen::graph::Operation& operation, py::handle inputs, py::handle output,
               const LoweringConfig& config) {
                // Unlike lower, plans runs with the interpreter lock held throughout.
                return to_python(plans(operation, from_python<std::vector<TensorType>>(inputs, "inputs"),
                                       from_python<TensorShape>(output, "output"), config));
            },
            py::arg("operation"), py::arg("inputs"), py::arg("output"), py::arg("config"));
    mid.def("conversion_cost", &conversion_cost, py::arg("from_"), py::arg("to"), py::arg("costs"));
    mid.def("format_label", &codegen::io::format_label, py::arg("format"), py::arg("line_break"),
            "A format in a few words, as the explanation and the picture of a planned graph print it.");
    mid.def("mid_graph_dot", &codegen::io::mid_graph_dot, py::arg("graph"),
            "The planned graph as Graphviz text, as `vekc dot` prints it.");
}

}  // namespace codegen_python
