// codegen (top level): code emission of placed tile programs, the encoders and the emulator.
#include "convert.hpp"
#include "vek_emulator/emulator.hpp"

namespace codegen_python {

namespace {

using namespace codegen;

// An encoder's word, or its ExchangeError raised.
template <class... A>
auto encoder(vek_exchange::Encoded (*encode)(A...) noexcept) {
    // Capturing the pointer by value gives one lambda per encoder with that encoder's exact
    // parameter list, so pybind11 derives the Python signature and argument conversion from the
    // encoder itself; unwrap hands back the word when encoding succeeds.
    return [encode](A... operands) { return unwrap(encode(operands...)); };
}

// Every binding below that takes a symbol table converts it through here, so any conversion
// failure names the argument "symbols".
SymbolMap symbols_from(py::handle symbols) { return from_python<SymbolMap>(symbols, "symbols"); }

}  // namespace

void bind_emit(py::module_& top) {
    // The types are registered first because pybind11 converts default arguments such as
    // HostProgram{}, CodegenOptions{} and RunOptions{} to Python objects when each def runs. The
    // step constructors below also extend a class that must already exist.
    bind_all<StepProfile, ComputeStep, ExchangeStep, RepeatStep, TileStep, TileProgram, HostPhase, HostProgram, CodegenOptions,
             PlacedExchangeRow, GeneratedProgram, vek_emulator::RunOptions, vek_emulator::RoutineKind,
             vek_emulator::RoutineCall, vek_emulator::TraceEvent, vek_emulator::Trace>(top);
    // A step converts into TileStep, as in C++.
    auto step_class = py::reinterpret_borrow<py::class_<TileStep>>(py::type::of<TileStep>());
    // Borrowing the already registered class lets def add these constructor overloads to it
    // instead of registering TileStep a second time.
    step_class.def(py::init<ExchangeStep>(), py::arg("step"));
    step_class.def(py::init<ComputeStep>(), py::arg("step"));
    step_class.def(py::init<RepeatStep>(), py::arg("step"));
    // implicitly_convertible converts by calling TileStep's Python constructor, so it depends on
    // the three overloads above. With them, an ExchangeStep, ComputeStep or RepeatStep can be
    // passed wherever a TileStep is expected.
    py::implicitly_convertible<ExchangeStep, TileStep>();
    py::implicitly_convertible<ComputeStep, TileStep>();
    py::implicitly_convertible<RepeatStep, TileStep>();
    auto generated = py::type::of<GeneratedProgram>();
    // is_method binds the function as a method, so p is the instance it is called on; the words
    // are converted to a Python value on every call.
    generated.attr("words") = py::cpp_function([](const GeneratedProgram& p) { return to_python(p.words()); },
                                               py::is_method(generated), py::name("words"),
                                               "The code as 32-bit words; trailing bytes of no whole word are left out.");

    // These module attributes are set once, when the bindings are made; the symbol names go
    // through std::string so that each one becomes a Python str.
    top.attr("inactive_row_word") = inactive_row_word;
    top.attr("exchange_row_words") = exchange_row_words;
    top.attr("complete_symbol") = std::string(complete_symbol);
    top.attr("worker_barrier_symbol") = std::string(worker_barrier_symbol);
    top.attr("host_run_symbol") = std::string(host_run_symbol);
    top.attr("repeat_call_symbol") = std::string(repeat_call_symbol);
    top.attr("sample_cycle_symbol") = std::string(sample_cycle_symbol);
    top.attr("copy_symbol") = std::string(copy_symbol);
    top.attr("copy_element_symbol") = std::string(copy_element_symbol);
    top.attr("max_repeat_depth") = max_repeat_depth;

    top.def("emit",
            [](const TileProgram& program, py::handle symbols, const HostProgram& host, const CodegenOptions& options) {
                // The symbol table is converted while the GIL is still held, because reading the
                // Python mapping needs it.
                const SymbolMap map = symbols_from(symbols);
                // Declared before the inner scope so that the result outlives the release guard.
                std::expected<GeneratedProgram, CodegenError> generated_program;
                {
                    // Other Python threads may run during emission; the call reads only C++
                    // objects, the converted map among them.
                    py::gil_scoped_release release;
                    generated_program = emit(program, map, host, options);
                }
                // The guard's scope has closed, so the GIL is held again here, which unwrap needs
                // in order to raise CodegenError.
                return unwrap(std::move(generated_program));
            },
            py::arg("program"), py::arg("symbols"), py::arg("host") = HostProgram{},
            py::arg("options") = CodegenOptions{},
            "Emits a placed tile program: its code as bytes and its placed exchange rows; CodegenError if refused.");
    // validate yields no value on success, so this binding either returns None or raises.
    top.def("validate", [](const TileProgram& program) { unwrap(validate(program)); }, py::arg("program"),
            "The structural checks emission runs first; CodegenError for the first fault.");
    top.def("active_exchange", &active_exchange, py::arg("step"));
    // The name is looked up in a table converted afresh on every call; unwrap raises if the lookup
    // fails.
    top.def("symbol", [](py::handle symbols, const std::string& name) { return unwrap(symbol(symbols_from(symbols), name)); },
            py::arg("symbols"), py::arg("name"));

    py::class_<TileCode> code(top, "TileCode", "The instruction words of one tile program, appended one instruction "
                                               "at a time; a refused append leaves the words unchanged.");
    // The appending methods below change the instance in place and return None; a refused operand
    // raises through unwrap.
    code.def(py::init<>());
    code.def_property_readonly("words", [](const TileCode& c) { return to_python(c.words); });
    code.def("instruction", [](TileCode& c, std::uint32_t word) { unwrap(c.instruction(word)); }, py::arg("instruction"));
    // The lambda's parameter types set the operand widths. pybind11 rejects a Python int outside
    // the uint8_t or uint16_t range with TypeError before the appender runs; a register number of
    // 256 is one such case.
    code.def("ld32", [](TileCode& c, std::uint8_t d, std::uint8_t b, std::uint8_t delta, std::uint16_t offset) {
        unwrap(c.ld32(d, b, delta, offset));
    }, py::arg("destination"), py::arg("base"), py::arg("delta"), py::arg("offset"));
    code.def("st32", [](TileCode& c, std::uint8_t s, std::uint8_t b, std::uint8_t delta, std::uint16_t offset) {
        unwrap(c.st32(s, b, delta, offset));
    }, py::arg("source"), py::arg("base"), py::arg("delta"), py::arg("offset"));
    code.def("put_special", [](TileCode& c, std::uint8_t special, std::uint8_t r) { unwrap(c.put_special(special, r)); },
             py::arg("special"), py::arg("register_number"));
    // The immediate is signed, unlike the other operands, so negative values pass conversion.
    code.def("add_immediate", [](TileCode& c, std::uint8_t d, std::uint8_t s, std::int32_t immediate) {
        unwrap(c.add_immediate(d, s, immediate));
    }, py::arg("destination"), py::arg("source"), py::arg("immediate"));
    code.def("brz", [](TileCode& c, std::uint8_t r, std::uint32_t target) { unwrap(c.brz(r, target)); },
             py::arg("register_number"), py::arg("target"));
    code.def("call", [](TileCode& c, std::uint32_t target, std::uint8_t r) { unwrap(c.call(target, r)); },
             py::arg("target"), py::arg("return_register"));
    code.def("setzi", [](TileCode& c, std::uint8_t r, std::uint32_t immediate) { unwrap(c.setzi(r, immediate)); },
             py::arg("register_number"), py::arg("immediate"));
    code.def("jump", [](TileCode& c, std::uint32_t target) { unwrap(c.jump(target)); }, py::arg("target"));
    // address only reads the code and returns a value computed from base; a failure raises through
    // unwrap.
    code.def("address", [](const TileCode& c, std::uint32_t base) { return unwrap(c.address(base)); }, py::arg("base"));
    add_common<TileCode>(code);
    // Setting __hash__ to None makes instances unhashable, which suits an object whose words
    // change with every append.
    code.attr("__hash__") = py::none();

    // The TileCode is taken by reference, so the caller's own object receives the appended
    // instructions.
    top.def("emit_compute", [](TileCode& c, std::uint16_t tile, const ComputeStep& compute, py::handle symbols) {
        unwrap(emit_compute(c, tile, compute, symbols_from(symbols)));
    }, py::arg("code"), py::arg("tile"), py::arg("compute"), py::arg("symbols"));
    top.def("emit_cycle_sample", [](TileCode& c, py::handle symbols, std::uint32_t address) {
        unwrap(emit_cycle_sample(c, symbols_from(symbols), address));
    }, py::arg("code"), py::arg("symbols"), py::arg("address"));
    top.def("emit_host_phases", [](TileCode& c, py::handle symbols, py::handle phases) {
        // Any Python value that converts to a list of HostPhase is accepted; "phases" is given as
        // the argument's name for a conversion error.
        unwrap(emit_host_phases(c, symbols_from(symbols), from_python<std::vector<HostPhase>>(phases, "phases")));
    }, py::arg("code"), py::arg("symbols"), py::arg("phases"));

    // Each encode_* function returns one instruction word without needing a TileCode; the py::arg
    // names given here become the Python keyword names.
    top.def("encode_br_m", encoder(&vek_exchange::encode_br_m), py::arg("register_number"));
    top.def("encode_setzi_m", encoder(&vek_exchange::encode_setzi_m), py::arg("register_number"), py::arg("immediate"));
    top.def("encode_put_special_m", encoder(&vek_exchange::encode_put_special_m), py::arg("special"),
            py::arg("register_number"));
    top.def("encode_add_m_immediate", encoder(&vek_exchange::encode_add_m_immediate), py::arg("destination"),
            py::arg("source"), py::arg("immediate"));
    top.def("encode_brz_m_immediate", encoder(&vek_exchange::encode_brz_m_immediate), py::arg("register_number"),
            py::arg("target_address"));
    top.def("encode_shl_m_immediate", encoder(&vek_exchange::encode_shl_m_immediate), py::arg("destination"),
            py::arg("source"), py::arg("immediate"));
    top.def("encode_call_m_immediate", encoder(&vek_exchange::encode_call_m_immediate), py::arg("return_register"),
            py::arg("target_address"));
    top.def("encode_ld32_m_immediate", encoder(&vek_exchange::encode_ld32_m_immediate), py::arg("destination"),
            py::arg("base"), py::arg("delta"), py::arg("word_offset"));
    top.def("encode_st32_m_immediate", encoder(&vek_exchange::encode_st32_m_immediate), py::arg("source"),
            py::arg("base"), py::arg("delta"), py::arg("word_offset"));

    top.def("run",
            [](const GeneratedProgram& program, py::handle symbols, const vek_emulator::RunOptions& options) {
                // This follows the same pattern as emit: symbols are converted under the GIL, the
                // run happens with the GIL released, and unwrap runs after it is reacquired so
                // that EmulatorError can be raised.
                const SymbolMap map = symbols_from(symbols);
                std::expected<vek_emulator::Trace, vek_emulator::EmulatorError> trace;
                {
                    py::gil_scoped_release release;
                    trace = vek_emulator::run(program, map, options);
                }
                return unwrap(std::move(trace));
            },
            py::arg("program"), py::arg("symbols"), py::arg("options") = vek_emulator::RunOptions{},
            "Runs emitted code in the emulator; the trace of its routine calls, or EmulatorError.");
    // Takes only a tile program, so no emulator run is needed to get its registers.
    top.def("kernel_registers", [](const TileProgram& program) { return to_python(vek_emulator::kernel_registers(program)); },
            py::arg("program"));
    // Works from an existing trace, so a trace returned by run can be examined again without
    // running it a second time.
    top.def("calls", [](const vek_emulator::Trace& trace) { return to_python(vek_emulator::calls(trace)); },
            py::arg("trace"));
    // Bound directly, so pybind11 converts the function's return value itself instead of going
    // through to_python.
    top.def("listing", &vek_emulator::listing, py::arg("trace"), "A trace for people, one line per event.");
}

}  // namespace codegen_python
