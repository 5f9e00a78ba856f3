// Emitted programs run in the emulator: what the words do, invocation by invocation.
#include <gtest/gtest.h>

#include <algorithm>

#include "emit/programs.hpp"
#include "vek_emulator/emulator.hpp"

namespace vek_emulator {
namespace {

using namespace codegen::testing;
using codegen::CodegenOptions;
using codegen::HostPhase;
using codegen::HostProgram;
using codegen::TileProgram;
using codegen::TileStep;

// The calls of a trace without their call sites, so that they compare by what was called.
std::vector<RoutineCall> called(const Trace& trace) {
    // Call sites depend on where the code was placed, so zeroing them lets expected calls be
    // written without knowing the layout.
    std::vector<RoutineCall> out = calls(trace);
    for (RoutineCall& call : out) call.call_site = 0;
    return out;
}

Trace run_emitted(const TileProgram& program, const codegen::SymbolMap& symbols, const HostProgram& host,
                  const CodegenOptions& options, bool clobber = true) {
    const auto generated = codegen::emit(program, symbols, host, options);
    // On an emission or run failure, the test is marked failed with the error text and an empty
    // Trace is returned. The caller's comparisons then fail as well instead of reading a missing
    // value.
    EXPECT_TRUE(generated.has_value()) << to_string(generated.error());
    if (!generated) return Trace{};
    RunOptions run_options;
    run_options.code_address = options.code_address;
    // The emulator gets each kernel's register count. When clobber is true, routines may overwrite
    // the registers they are allowed to change.
    run_options.kernel_registers = kernel_registers(program);
    run_options.clobber_registers = clobber;
    const auto trace = run(*generated, symbols, run_options);
    EXPECT_TRUE(trace.has_value()) << to_string(trace.error());
    return trace ? *trace : Trace{};
}

// Expected calls carry call site 0 to match called(). The row and kernel return through r10, while
// completion has no return register because the listing shows it is reached by a jump.
const RoutineCall row_call{"exchange_rows[0]", RoutineKind::ExchangeRow, row_address, 0, 10, {}};
const RoutineCall gemm_call{"gemm", RoutineKind::Kernel, gemm_address, 0, 10, {0x70000, 0x71000, 0x72000, 64}};
const RoutineCall completion{"vek_stack_static_complete", RoutineKind::Runtime, complete_address, 0, std::nullopt, {}};

// With invocations = 5, the trace holds ten step calls, then the completion once after the loop:
// eleven calls in all.
TEST(EmittedPrograms, StepsRunOncePerInvocationAndCompletionOnce) {
    for (const std::uint32_t invocations : {1U, 2U, 5U}) {
        SCOPED_TRACE(invocations);
        const Trace trace = run_emitted(tile_seven(), minimal_symbols(), {}, options_at(invocations));
        std::vector<RoutineCall> expected;
        for (std::uint32_t i = 0; i < invocations; ++i) {
            expected.push_back(row_call);
            expected.push_back(gemm_call);
        }
        expected.push_back(completion);
        EXPECT_EQ(called(trace), expected);
        // Every exchange call is preceded by the fixed word, once per invocation.
        const auto raw = std::count_if(trace.events.begin(), trace.events.end(),
                                       [](const TraceEvent& e) { return e.is<TraceEvent::RawWord>(); });
        EXPECT_EQ(raw, invocations);
    }
}

TEST(EmittedPrograms, NestedRepeatsRunTheirCountsWithClobberedRegisters) {
    // Per invocation: the kernel 3 times, each followed by the row twice. Routines clobber every
    // register they may, so the counters must live in their slots.
    using codegen::RepeatStep;
    const codegen::ExchangeStep row{row_address, exchange_row(false), {}};
    // With two invocations, the loop body runs 6 times, which gives 18 step calls followed by the
    // completion.
    const TileProgram program{7, {RepeatStep{3, {gemm_step(), RepeatStep{2, {row}}}}}};
    for (const std::uint32_t invocations : {1U, 2U}) {
        SCOPED_TRACE(invocations);
        std::vector<RoutineCall> expected;
        for (std::uint32_t i = 0; i < invocations * 3; ++i) {
            expected.insert(expected.end(), {gemm_call, row_call, row_call});
        }
        expected.push_back(completion);
        EXPECT_EQ(called(run_emitted(program, minimal_symbols(), {}, options_at(invocations))), expected);
    }
}

// The expected calls of the full program below: host phases, samples, barrier, row and kernel.
std::vector<TraceEvent> full_program_events(std::uint32_t invocations) {
    const auto call = [](std::string name, RoutineKind kind, std::uint32_t address,
                         std::vector<std::uint32_t> arguments, std::optional<std::uint8_t> return_register) {
        return TraceEvent(TraceEvent::Call{RoutineCall{std::move(name), kind, address, 0, return_register,
                                                       std::move(arguments)}});
    };
    const auto host_run = [&](std::uint32_t n, std::uint32_t table, std::uint32_t address) {
        // host_run and repeat_call return through r9, samples return through r10, and the barrier
        // returns through r7.
        return call("vek_stack_static_host_run", RoutineKind::Runtime, host_run_address, {n, table, address}, 9);
    };
    const auto repeat = [&](std::uint32_t n, std::uint32_t address) {
        return call("vek_stack_static_repeat_call", RoutineKind::Runtime, repeat_call_address, {n, address}, 9);
    };
    const auto sample = [&](std::uint32_t address) {
        return call("vek_stack_static_sample_cycle", RoutineKind::Runtime, sample_cycle_address, {address}, 10);
    };
    // The two active initialize phases share 0x60100, so they fold into one host_run of 2 with the
    // leader's table 0x61000, and this runs once before the loop.
    std::vector<TraceEvent> events = {host_run(2, 0x61000, 0x60100)};
    for (std::uint32_t i = 0; i < invocations; ++i) {
        // Each pass runs the three inputs as one repeat_call, then the initial sample 0x80000, the
        // row's before-sample 0x80010 and a barrier before the active row. Next come the kernel's
        // before-sample 0x80014, the inactive second row with no barrier, the final sample
        // 0x80004, and the outputs as two groups because their kinds differ.
        const std::vector<TraceEvent> pass = {
            repeat(3, 0x60200),
            TraceEvent::PutSpecial{0, 167, 0},
            TraceEvent::PutSpecial{0, 164, 0},
            TraceEvent::PutSpecial{0, 166, 1},
            sample(0x80000),
            sample(0x80010),
            TraceEvent::RawWord{0, 0x41800003},
            call("vek_stack_static_worker_barrier", RoutineKind::Runtime, barrier_address, {}, 7),
            call("exchange_rows[0]", RoutineKind::ExchangeRow, row_address, {}, 10),
            sample(0x80014),
            call("gemm", RoutineKind::Kernel, gemm_address, {0x70000, 0x71000, 0x72000, 64}, 10),
            TraceEvent::RawWord{0, 0x41800003},
            call("exchange_rows[1]", RoutineKind::ExchangeRow, 0x60040, {}, 10),
            sample(0x80004),
            host_run(1, 0x62000, 0x60300),
            repeat(1, 0x60400),
        };
        events.insert(events.end(), pass.begin(), pass.end());
    }
    events.push_back(call("vek_stack_static_complete", RoutineKind::Runtime, complete_address, {}, std::nullopt));
    return events;
}

// Addresses are cleared so that events compare by what happened, not where.
std::vector<TraceEvent> without_addresses(std::vector<TraceEvent> events) {
    // Put-special and raw-word events also record where they ran, so clearing all three kinds lets
    // the expected list omit code addresses.
    for (TraceEvent& event : events) {
        if (auto* c = event.get_if<TraceEvent::Call>()) c->call.call_site = 0;
        if (auto* s = event.get_if<TraceEvent::PutSpecial>()) s->address = 0;
        if (auto* w = event.get_if<TraceEvent::RawWord>()) w->address = 0;
    }
    return events;
}

TEST(EmittedPrograms, HostPhasesSamplesAndBarriersRunWhereTheyBelong) {
    // tile_seven(true) makes the first row active, which brings the barrier into the trace. The
    // profile fields and the inactive row at 0x60040 add the samples and exchange_rows[1].
    TileProgram program = tile_seven(true);
    program.steps[0].get_if<TileStep::Exchange>()->step.profile.before = 0x80010;
    program.steps[1].get_if<TileStep::Compute>()->step.profile.before = 0x80014;
    program.steps.push_back(codegen::ExchangeStep{0x60040, exchange_row(false), {}});
    HostProgram host;
    host.initialize = {HostPhase{0x60100, true, 0x61000}, HostPhase{0x60100, true, std::nullopt}};
    host.inputs = {HostPhase{0x60200, false, std::nullopt}, HostPhase{0x60204, false, std::nullopt},
                   HostPhase{0x60208, false, std::nullopt}};
    host.outputs = {HostPhase{0x60300, true, 0x62000}, HostPhase{0x60400, false, std::nullopt}};
    for (const std::uint32_t invocations : {1U, 2U, 5U}) {
        SCOPED_TRACE(invocations);
        CodegenOptions options = options_at(invocations);
        options.initial_profile_address = 0x80000;
        options.final_profile_address = 0x80004;
        const Trace trace = run_emitted(program, all_symbols(), host, options);
        EXPECT_EQ(without_addresses(trace.events), full_program_events(invocations));
        // Generated code keeps nothing in registers across a call: without clobbering, the
        // routines see the same arguments.
        EXPECT_EQ(run_emitted(program, all_symbols(), host, options, false).events, trace.events);
    }
}

TEST(EmittedPrograms, CodeRunsWhereverItIsLoaded) {
    // Far code addresses need three-word loads for the loop head; the loop still runs N times.
    for (const std::uint32_t address : {0x0U, 0x100000U, 0x1FFF00U}) {
        SCOPED_TRACE(address);
        codegen::SymbolMap symbols = minimal_symbols();
        const Trace trace = run_emitted(tile_seven(), symbols, {}, options_at(3, address));
        EXPECT_EQ(calls(trace).size(), 7u);
    }
}

TEST(EmittedPrograms, ListingShowsOneLinePerEvent) {
    const Trace trace = run_emitted(tile_seven(), minimal_symbols(), {}, options_at(1));
    // At base 0x52000, the first word runs at 0x52000 and the row call at 0x52004. The gemm call
    // and the jump to completion come later, and 9 words are executed in all.
    EXPECT_EQ(listing(trace),
              "0x00052000  word 0x41800003\n"
              "0x00052004  call exchange_rows[0] @0x00060000 -> r10\n"
              "0x00052018  call gemm(0x00070000, 0x00071000, 0x00072000, 0x00000040) @0x00051000 -> r10\n"
              "0x00052020  jump vek_stack_static_complete @0x00050004\n"
              "9 words executed\n");
    // The printed call site 335876 is 0x52004, and the address 393216 is 0x60000, where the row is
    // placed.
    EXPECT_EQ(to_string(trace.events[1]),
              "Call(RoutineCall { routine: \"exchange_rows[0]\", kind: ExchangeRow, address: 393216, call_site: "
              "335876, return_register: Some(10), arguments: [] })");
}

// Each symbol counts output plus inputs plus arguments: gemm_step gives 1 + 2 + 1 = 4, and gelu
// gives 1 + 1 = 2. The later gemm step that needs only 2 leaves gemm at 4.
TEST(KernelRegisters, CountOutputInputsAndArgumentsPerSymbol) {
    TileProgram program = tile_seven();
    program.steps.push_back(codegen::ComputeStep{"gemm", 0, {1}, {}, {}});
    program.steps.push_back(codegen::ComputeStep{"gelu", 0, {1}, {}, {}});
    EXPECT_EQ(kernel_registers(program), (std::map<std::string, std::uint8_t>{{"gelu", 2}, {"gemm", 4}}));
}

}  // namespace
}  // namespace vek_emulator
