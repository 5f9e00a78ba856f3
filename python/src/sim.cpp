// codegen.sim: the numbers of a graph, its plan and its lowered program, as NumPy arrays.
#include <pybind11/numpy.h>

#include <cstring>

#include "codegen/sim/check.hpp"
#include "codegen/sim/reference.hpp"
#include "codegen/sim/rounding.hpp"
#include "codegen/sim/simulator.hpp"
#include "convert.hpp"
#include "vek_emulator/machine.hpp"

namespace codegen_python {

// Marks SimError as an error type that belongs to the module codegen.sim, the module in which
// bind_sim defines the Python class SimError below.
template <>
struct ErrorClass<codegen::sim::SimError> {
    static constexpr bool error = true;
    static constexpr const char* module = "codegen.sim";
};

namespace {

using namespace codegen::sim;

// A host tensor as a new float64 array of its shape.
py::array_t<double> array_of(const HostTensor& tensor) {
    // The extents are copied into py::ssize_t because NumPy's array constructor takes signed
    // extents, while the shape stores its dimensions in its own type.
    std::vector<py::ssize_t> shape(tensor.shape.dimensions.begin(), tensor.shape.dimensions.end());
    py::array_t<double> array(shape);
    // The product of the extents must equal the number of values. For example, shape [2, 3] with 5
    // values raises ValueError, because the memcpy below would otherwise copy 6 doubles out of a
    // vector of 5.
    if (static_cast<std::uint64_t>(array.size()) != tensor.data.size()) {
        throw py::value_error("a tensor of shape " + text::to_string(tensor.shape) + " holds " +
                              std::to_string(tensor.data.size()) + " values");
    }
    // An empty vector's data() may be null, and memcpy from null is undefined even for zero bytes.
    // A shape with a zero extent, such as [0, 3], passes the check above and copies nothing.
    if (!tensor.data.empty()) std::memcpy(array.mutable_data(), tensor.data.data(), tensor.data.size() * sizeof(double));
    return array;
}

// The arrays keep the vector's order, so index i in the list is output i.
py::list arrays_of(const std::vector<HostTensor>& tensors) {
    py::list arrays;
    for (const HostTensor& tensor : tensors) arrays.append(array_of(tensor));
    return arrays;
}

// A missing tensor becomes None at its own index, so the list stays aligned with the value indices
// of the vector it came from.
py::list optional_arrays_of(const std::vector<std::optional<HostTensor>>& tensors) {
    py::list arrays;
    for (const auto& tensor : tensors) arrays.append(tensor ? py::object(array_of(*tensor)) : py::none());
    return arrays;
}

using RealArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Anything NumPy reads as an array of real numbers (booleans, integers or floats), as float64.
// Complex numbers are refused rather than cast, which would drop their imaginary parts; text
// and objects are refused as NumPy cannot read them as numbers.
RealArray real_array(py::handle value, const std::string& what) {
    // numpy.asarray does the reading, so lists, nested lists, scalars and existing arrays all
    // arrive as one ndarray. Anything it cannot read becomes a TypeError that names `what`.
    py::object array;
    try {
        array = py::module_::import("numpy").attr("asarray")(value);
    } catch (const py::error_already_set&) {
        type_error(what, "an array of numbers", value);
    }
    // dtype.kind is NumPy's one-letter code: b for booleans, i for signed integers, u for unsigned
    // integers, f for floats, c for complex numbers.
    const std::string kind = py::str(array.attr("dtype").attr("kind"));
    if (kind == "c") {
        throw py::type_error(what + ": expected an array of real numbers, got complex numbers; give their real "
                                    "parts (numpy.real) or magnitudes (numpy.abs)");
    }
    // Any other kind, such as U for text or O for objects, is refused here rather than left for
    // the cast below.
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f") type_error(what, "an array of numbers", value);
    RealArray real;
    try {
        // With c_style and forcecast, ensure converts to a C-contiguous float64 array. When it
        // cannot, it either throws or returns an empty handle with a Python error pending, and
        // both cases end at the check below.
        real = RealArray::ensure(array);
    } catch (const py::error_already_set&) {
        real = {};
    }
    if (!real) {
        // The pending error from ensure is cleared first, so the TypeError raised next is the only
        // one set.
        PyErr_Clear();
        type_error(what, "an array of numbers", value);
    }
    return real;
}

// A host tensor from anything NumPy reads as an array of numbers (or a HostTensor itself).
HostTensor tensor_from(py::handle value, const std::string& what) {
    // A HostTensor given directly is cast back without going through NumPy.
    if (py::isinstance<HostTensor>(value)) return value.cast<HostTensor>();
    const RealArray array = real_array(value, what);
    HostTensor tensor;
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        // Each extent is converted to the uint32 that the shape stores through
        // integer_from_python, with `what` naming the argument in any error it raises.
        tensor.shape.dimensions.push_back(integer_from_python<std::uint32_t>(py::int_(array.shape(axis)), what));
    }
    // The data is row-major because RealArray is C-contiguous. A 0-d array gives an empty shape
    // and one value.
    tensor.data.assign(array.data(), array.data() + array.size());
    return tensor;
}

// Tensors by input name: a dict of arrays.
TensorMap tensors_from(py::handle inputs) {
    // Only a dict, or a subclass of dict, is accepted; a list of pairs or another mapping is
    // refused.
    if (!PyDict_Check(inputs.ptr())) type_error("inputs", "a dict of arrays by input name", inputs);
    TensorMap tensors;
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(inputs)) {
        const auto key = from_python<std::string>(name, "inputs");
        // Each conversion error names its key, so a bad value under "x" is reported as inputs[x].
        tensors.insert_or_assign(key, tensor_from(value, "inputs[" + key + "]"));
    }
    return tensors;
}

}  // namespace

// Defines SimError, binds the host-side types, adds array conversions to HostTensor, then defines
// the functions that evaluate, plan-evaluate, simulate, check and round.
void bind_sim(py::module_& sim, py::handle error_base) {
    define_error(sim, "SimError", "Evaluation or simulation refused its inputs or its graph.", error_base);
    bind_all<HostTensor, SimFault, CloseRule, ExpectedCheck, OutputCheck, Divergence, CheckReport>(sim);
    // array and from_array are attached to the HostTensor class that bind_all has just bound.
    // is_method makes array a bound method, so tensor.array() receives the tensor as self.
    auto tensor_class = py::type::of<HostTensor>();
    tensor_class.attr("array") = py::cpp_function([](const HostTensor& t) { return array_of(t); },
                                                  py::is_method(tensor_class), py::name("array"),
                                                  "The tensor as a new float64 NumPy array of its shape.");
    // from_array is wrapped as a staticmethod, so it is called on the class itself:
    // HostTensor.from_array(a).
    tensor_class.attr("from_array") = py::staticmethod(py::cpp_function(
        [](py::handle array) { return tensor_from(array, "array"); }, py::name("from_array"), py::arg("array"),
        "A host tensor holding an array's shape and numbers."));

    sim.def("random_tensor",
            [](py::handle shape, std::uint64_t seed) {
                return array_of(random_tensor(from_python<TensorShape>(shape, "shape"), seed));
            },
            py::arg("shape"), py::arg("seed"),
            "An array of `shape` drawn uniformly from [-1, 1) by a generator seeded with `seed`.");
    sim.def("random_inputs",
            [](const codegen::graph::ComputeGraph& graph, std::uint64_t seed) {
                // The pairs keep the graph's input order, and the per-input seeding that
                // random_inputs applies depends on that order.
                std::vector<std::pair<std::string, TensorShape>> inputs;
                for (const auto& input : graph.inputs()) inputs.emplace_back(input.name, input.shape);
                py::dict arrays;
                for (const auto& [name, tensor] : random_inputs(inputs, seed)) arrays[py::str(name)] = array_of(tensor);
                return arrays;
            },
            py::arg("graph"), py::arg("seed"),
            "Random arrays for every input of a graph, by name, as vekc check draws them: input i from seed + i.");

    sim.def("evaluate",
            [](const codegen::graph::ComputeGraph& graph, py::handle inputs) {
                // The inputs are converted while the GIL is still held, because the conversion
                // reads Python objects.
                const TensorMap tensors = tensors_from(inputs);
                // The graph is copied into a local before the GIL is released, so the evaluation
                // reads a graph that no Python thread can reach while it runs.
                const codegen::graph::ComputeGraph own = graph;
                std::expected<std::vector<HostTensor>, SimError> outputs;
                {
                    // The evaluation runs without the GIL, so other Python threads can proceed;
                    // nothing in this block touches a Python object.
                    py::gil_scoped_release release;
                    outputs = evaluate(own, tensors);
                }
                // unwrap runs after the release scope has ended, so the GIL is held again when it
                // produces a result or an error.
                return arrays_of(unwrap(std::move(outputs)));
            },
            py::arg("graph"), py::arg("inputs"),
            "The graph's exact outputs, in output order, as float64 arrays; `inputs` maps input names to arrays.");

    // Each property access builds new arrays. Entries of values, error_bounds and error_spreads
    // are None wherever the vector holds no tensor.
    py::class_<PlannedValues>(sim, "PlannedValues",
                              "A planned graph's values computed with its precisions, and their error bounds.")
        .def_property_readonly("values", [](const PlannedValues& p) { return optional_arrays_of(p.values); })
        .def_property_readonly("error_bounds", [](const PlannedValues& p) { return optional_arrays_of(p.error_bounds); })
        .def_property_readonly("error_spreads",
                               [](const PlannedValues& p) { return optional_arrays_of(p.error_spreads); })
        .def_property_readonly("outputs", [](const PlannedValues& p) { return arrays_of(p.outputs); });
    sim.def("evaluate_planned",
            [](const codegen::mid::MidGraph& planned, py::handle inputs) {
                // As in evaluate, the dict is converted under the GIL and only the evaluation
                // itself runs without it.
                const TensorMap tensors = tensors_from(inputs);
                std::expected<PlannedValues, SimError> values;
                {
                    py::gil_scoped_release release;
                    values = evaluate_planned(planned, tensors);
                }
                return unwrap(std::move(values));
            },
            py::arg("planned"), py::arg("inputs"),
            "The planned graph evaluated as its plan prescribes: every value rounded to its precision.");

    py::class_<Simulation>(sim, "Simulation", "A simulated run: the outputs and every shard's final storage.")
        .def_property_readonly("outputs", [](const Simulation& s) { return arrays_of(s.outputs); })
        .def_property_readonly("shards", [](const Simulation& s) {
            py::list shards;
            for (const std::vector<float>& storage : s.storage.shards) {
                // Each shard becomes a flat one-dimensional float32 array of storage.size()
                // elements; its layout is not reshaped.
                py::array_t<float> array(static_cast<py::ssize_t>(storage.size()));
                if (!storage.empty()) std::memcpy(array.mutable_data(), storage.data(), storage.size() * sizeof(float));
                shards.append(array);
            }
            return shards;
        }, "Each shard's elements over its extents, row-major, padding included, as float32 arrays.");
    sim.def("simulate",
            [](const codegen::low::LowProgram& program, py::handle inputs) {
                const TensorMap tensors = tensors_from(inputs);
                std::expected<Simulation, SimError> simulation;
                {
                    py::gil_scoped_release release;
                    simulation = simulate(program, tensors);
                }
                return unwrap(std::move(simulation));
            },
            py::arg("program"), py::arg("inputs"), "Runs a lowered program on `inputs` as the tiles would.");
    sim.def("check",
            [](const codegen::graph::ComputeGraph& graph, const codegen::mid::MidGraph& planned,
               const codegen::low::LowProgram& program, py::handle inputs, py::handle expected, py::handle rule) {
                // Inputs and expected outputs are all converted before the GIL is released.
                const TensorMap tensors = tensors_from(inputs);
                std::optional<std::vector<HostTensor>> outputs;
                // When `expected` is None, outputs stays empty and the shorter check overload
                // runs, which ignores `rule`.
                if (!expected.is_none()) {
                    outputs.emplace();
                    for (const py::handle item : sequence_from_python(expected, "expected")) {
                        // The index in the label is the count converted so far, so the third item
                        // that fails to convert is reported as expected[2].
                        outputs->push_back(tensor_from(item, "expected[" + std::to_string(outputs->size()) + "]"));
                    }
                }
                // A rule of None gives an empty optional, and that is replaced by a default
                // CloseRule only when expected outputs exist.
                const auto close = from_python<std::optional<CloseRule>>(rule, "rule");
                const codegen::graph::ComputeGraph own = graph;
                std::expected<CheckReport, SimError> report;
                {
                    py::gil_scoped_release release;
                    report = outputs ? check(own, planned, program, tensors, *outputs, close.value_or(CloseRule{}))
                                     : check(own, planned, program, tensors);
                }
                return unwrap(std::move(report));
            },
            py::arg("graph"), py::arg("planned"), py::arg("program"), py::arg("inputs"), py::arg("expected") = py::none(),
            py::arg("rule") = py::none(),
            "Simulates `program` and compares it with the plan's and the graph's numbers; per output the\n"
            "largest absolute and relative errors, the tolerance, the error at the scale of the output and\n"
            "whether it passed. With `expected` (one array per output, computed elsewhere), every output is\n"
            "also held element by element to `rule` (a CloseRule, by default ONNX's tolerances 1e-7 and\n"
            "1e-3) and passes only under both.");
    sim.def("round_to",
            [](const codegen::mid::Precision& precision, py::handle values) -> py::object {
                // Python floats and ints return a Python float. Because bool is a subclass of int,
                // True and False also take this path.
                if (PyFloat_Check(values.ptr()) || PyLong_Check(values.ptr())) {
                    return py::float_(round_to(precision, values.cast<double>()));
                }
                const RealArray array = real_array(values, "values");
                // The result is a new float64 array with the input's shape; the input array is
                // only read.
                py::array_t<double> rounded(std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim()));
                // Because the array is C-contiguous, a flat index walks every element in row-major
                // order.
                for (py::ssize_t i = 0; i < array.size(); ++i) {
                    rounded.mutable_data()[i] = round_to(precision, array.data()[i]);
                }
                return rounded;
            },
            py::arg("precision"), py::arg("values"),
            "A number or an array rounded to the nearest values `precision` holds.");
}

// Defines run, which builds a machine image from a lowered program and its placement and runs it
// on the emulator.
void bind_machine(py::module_& machine) {
    machine.def("run",
                [](const codegen::low::LowProgram& program, const codegen::place::Placement& placement, py::handle inputs) {
                    const TensorMap tensors = tensors_from(inputs);
                    std::vector<HostTensor> ordered;
                    // The dict is reordered into the program's input order. Names the program does
                    // not use are ignored, and a missing name raises KeyError before any work is
                    // done.
                    for (const codegen::low::LowInput& input : program.inputs) {
                        const auto found = tensors.find(input.name);
                        if (found == tensors.end()) throw py::key_error("no array for input \"" + input.name + "\"");
                        ordered.push_back(found->second);
                    }
                    std::expected<vek_emulator::MachineRun, vek_emulator::MachineFault> run;
                    {
                        py::gil_scoped_release release;
                        auto image = vek_emulator::machine_image(program, placement);
                        if (!image) {
                            // When this block is left by the throw, the acquire guard is destroyed
                            // first and then the release guard, so the GIL is held again by the
                            // time the ValueError propagates out of the lambda.
                            py::gil_scoped_acquire acquire;
                            throw py::value_error(image.error());
                        }
                        run = vek_emulator::run_machine(*image, ordered);
                    }
                    // pybind11 translates std::runtime_error into Python's RuntimeError, carrying
                    // the text that to_string gives for the fault.
                    if (!run) throw std::runtime_error(vek_emulator::to_string(run.error()));
                    return arrays_of(run->outputs);
                },
                py::arg("program"), py::arg("placement"), py::arg("inputs"),
                "Runs the placed program on the whole machine: every tile's compiled code on its own memory,\n"
                "with `inputs` (a dict of arrays by input name) moved in by the host. Returns the outputs, in\n"
                "output order, as float64 arrays, the same numbers as simulate(), bit for bit. A fault of the\n"
                "machine raises RuntimeError naming the tile and the word's address.");
}

}  // namespace codegen_python
