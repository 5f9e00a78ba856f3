// The checker catches programs damaged after lowering, and names what was damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "pipeline.hpp"

namespace codegen::sim {
namespace {

using low::TileWork;

// The road graph on four tiles in F16: rearrange x, rearrange w (one phase each), the blocked
// GEMM (eight steps, each a phase and a run), rearrange y (a phase), then GELU.
class Damage : public ::testing::Test {
protected:
    // Runs before each test on a fresh fixture, so every test damages its own copy of the lowered
    // program. A fatal assertion here stops the test body from running at all.
    void SetUp() override {
        built_ = testing::road(4, mid::Precision::F16{});
        auto lowered = testing::lower(built_.graph, 4, built_.formats);
        ASSERT_TRUE(lowered) << lowered.error();
        lowered_ = std::move(*lowered);
        inputs_ = testing::inputs_for(built_.graph, 11);
        // The undamaged program must pass first, so any failure a test later sees comes only from
        // the damage that test applied.
        const auto report = run();
        ASSERT_TRUE(report.passed) << to_string(report);
    }

    // Compares the lowered program against the source graph on the fixed inputs. When the check
    // cannot run and returns an error instead of a report, this adds a non-fatal failure and hands
    // back a default report, so the caller's own expectations still run.
    CheckReport run() const {
        auto report = check(built_.graph, lowered_.planned, lowered_.program, inputs_);
        EXPECT_TRUE(report) << to_string(report.error());
        return report ? *report : CheckReport{};
    }

    // Returns a reference, so tests that erase or edit entries change the fixture's program in
    // place before calling run().
    std::vector<TileWork>& work(std::size_t tile) { return lowered_.program.tiles[tile].work; }

    // The position of the n-th kernel run on a tile whose kernel satisfies `pick`.
    template <class Pick>
    std::size_t run_position(std::size_t tile, Pick pick, std::size_t n = 0) {
        // `n` is decremented only when an entry is a kernel run and `pick` accepts it, because
        // `&&` short-circuits. So with n = 1 the loop skips the first matching run and returns the
        // position of the second.
        for (std::size_t i = 0; i < work(tile).size(); ++i) {
            const auto* kernel = work(tile)[i].get_if<TileWork::Kernel>();
            if (kernel != nullptr && pick(kernel->run) && n-- == 0) return i;
        }
        // When no run matches, this records a non-fatal failure and still returns position 0, so
        // the caller keeps going.
        ADD_FAILURE() << "no such run";
        return 0;
    }

    static bool gemm_mode(const low::KernelRun& run, mid::GemmKernelMode mode) {
        // Only a planned kernel whose spec is a GEMM in the given mode counts. Any other kernel
        // kind, or a GEMM in another mode, gives false.
        const auto* planned = run.kernel->get_if<low::TileKernel::Planned>();
        if (planned == nullptr) return false;
        const auto* gemm = planned->kernel.get_if<mid::TileKernelSpec::Gemm>();
        return gemm != nullptr && gemm->mode == mode;
    }

    testing::Road built_;
    testing::Lowered lowered_;
    TensorMap inputs_;
};

TEST_F(Damage, ADroppedAccumulateRunIsNamedByTheGemmValue) {
    // Picks the first Accumulate step of the blocked GEMM on tile 2.
    const std::size_t at = run_position(2, [](const low::KernelRun& r) { return gemm_mode(r, mid::GemmKernelMode::Accumulate); });
    // The run writes the canonical shard of the GEMM's result on tile 2: value x 4 + 2.
    const mid::MidValueId gemm_result(work(2)[at].get_if<TileWork::Kernel>()->run.output.shard.index() / 4);
    // With the run erased, tile 2's shard of the GEMM result misses one accumulation. The checker
    // must then report a divergence at that value rather than a structural fault.
    work(2).erase(work(2).begin() + static_cast<std::ptrdiff_t>(at));
    const CheckReport report = run();
    EXPECT_FALSE(report.passed);
    ASSERT_TRUE(report.divergence) << to_string(report);
    EXPECT_EQ(report.divergence->value, gemm_result);
    EXPECT_EQ(report.divergence->tile, 2);
    // The divergence names the GEMM operator as the operation, and graph operation 0 as its
    // source.
    EXPECT_TRUE(report.divergence->operation_kind.starts_with("Operator(Gemm")) << report.divergence->operation_kind;
    EXPECT_EQ(report.divergence->operation, graph::OperationId(0));
}

TEST_F(Damage, AViewShiftedByOneIsAFaultOfItsRun) {
    // The first Initialize GEMM run on tile 1. Its first input view is damaged below.
    const std::size_t at = run_position(1, [](const low::KernelRun& r) { return gemm_mode(r, mid::GemmKernelMode::Initialize); });
    low::ShardView& view = work(1)[at].get_if<TileWork::Kernel>()->run.inputs[0].views[0];
    // The extents are copied out, changed and rebuilt, because the view's extents are replaced as
    // a whole. Start and both ends move together, so the window keeps its width but slides one
    // element along the last axis.
    std::vector<low::ShardExtent> shifted(view.extents.begin(), view.extents.end());
    ++shifted.back().start;
    ++shifted.back().logical_end;
    ++shifted.back().physical_end;
    view.extents = low::ShardExtents(shifted);
    const CheckReport report = run();
    EXPECT_FALSE(report.passed);
    ASSERT_TRUE(report.fault) << to_string(report);
    EXPECT_EQ(report.fault->tile, 1);
    // The fault's entry is the position of the damaged run in tile 1's work list, given as a
    // one-element path.
    EXPECT_EQ(report.fault->entry, std::vector<std::uint32_t>{static_cast<std::uint32_t>(at)});
    EXPECT_EQ(report.fault->operation, graph::OperationId(0));
    EXPECT_NE(report.fault->reason.find("none of its views holds"), std::string::npos) << report.fault->reason;
}

TEST_F(Damage, DestinationsSwappedBetweenTransfersAreAFaultOfThePhase) {
    low::ExchangePhase& phase = lowered_.program.exchange_phases[1];
    // The swap below needs at least two transfers in phase 1.
    ASSERT_GE(phase.transfers.size(), 2U);
    // Each transfer now writes its result into the copy meant for the other transfer's source.
    std::swap(phase.transfers[0].destinations[0], phase.transfers[1].destinations[0]);
    const CheckReport report = run();
    EXPECT_FALSE(report.passed);
    ASSERT_TRUE(report.fault) << to_string(report);
    EXPECT_NE(report.fault->reason.find("exchange phase 1 writes shard"), std::string::npos) << report.fault->reason;
}

TEST_F(Damage, ASkippedExchangePhaseIsNamedByTheConversionThatNeededIt) {
    // Phase 1 gathers w for its rearrangement into columns.
    for (std::size_t tile = 0; tile < 4; ++tile) {
        auto& list = work(tile);
        // Removing phase 1 from every tile keeps the tiles in step with one another. The damage
        // therefore shows up only as wrong numbers, reported at the rearrangement that needed the
        // gathered w.
        list.erase(std::find(list.begin(), list.end(), TileWork(TileWork::Exchange{low::ExchangePhaseId(1)})));
    }
    const CheckReport report = run();
    EXPECT_FALSE(report.passed);
    ASSERT_TRUE(report.divergence) << to_string(report);
    EXPECT_EQ(report.divergence->operation_kind, "Rearrange");
}

TEST_F(Damage, ATileThatSkipsAPhaseTheOthersMeetIsAFault) {
    auto& list = work(3);
    // Only tile 3 drops phase 4, while the other three tiles still meet it. The mismatch is a
    // fault of tile 3, not a divergence.
    list.erase(std::find(list.begin(), list.end(), TileWork(TileWork::Exchange{low::ExchangePhaseId(4)})));
    const CheckReport report = run();
    EXPECT_FALSE(report.passed);
    ASSERT_TRUE(report.fault) << to_string(report);
    EXPECT_EQ(report.fault->tile, 3);
    EXPECT_NE(report.fault->reason.find("meets exchange phase"), std::string::npos) << report.fault->reason;
}

// A damage that breaks a rule of single records is refused both by the program checker and by
// the simulator, each in its own words.
TEST_F(Damage, ABrokenShardWindowOrCopyIsRefusedByTheCheckerAndTheSimulatorAlike) {
    using Program = low::LowProgram;
    // Copies the extents into a vector, lets `change` edit it, and builds new ShardExtents from
    // the result.
    const auto set_extents = [](low::ShardExtents& extents, auto change) {
        std::vector<low::ShardExtent> changed(extents.begin(), extents.end());
        change(changed);
        extents = low::ShardExtents(changed);
    };
    // The first exchange copy and the first run's output on tile 1.
    const auto first_copy = [](const Program& program) {
        std::size_t i = 0;
        while (!program.shards[i].definition.is<low::ShardDefinition::ExchangeCopy>()) ++i;
        return i;
    };
    // Takes `auto&` so the same lambda serves the mutable program in the damage step and the const
    // program in the message builders. It returns a reference so the damage step can edit the run.
    const auto first_run = [](auto& program) -> auto& {
        for (auto& work : program.tiles[1].work) {
            if (auto* kernel = work.template get_if<TileWork::Kernel>()) return kernel->run;
        }
        // Throws when tile 1 has no kernel run, instead of returning a dangling reference.
        throw std::logic_error("tile 1 runs no kernel");
    };
    struct Case {
        // `damage` edits a copy of the program. `checker` and `simulator` build the exact message
        // each side must give, reading the damaged program.
        const char* name;
        std::function<void(Program&)> damage;
        std::function<std::string(const Program&)> checker;
        std::function<std::string(const Program&)> simulator;
    };
    const std::vector<Case> cases = {
        {"a shard whose id is not its position", [](Program& p) { p.shards[5].id = low::LowShardId(6); },
         [](const Program&) { return std::string("shard at 5 has id 6"); },
         [](const Program&) { return std::string("shard 5 records id 6"); }},
        {"a shard on no tile", [](Program& p) { p.shards[5].tile = 4; },
         [](const Program&) { return std::string("shard 5 lies on tile 4"); },
         [](const Program&) { return std::string("shard 5 lies on no tile of the program"); }},
        {"a logical end past the physical end",
         [&](Program& p) { set_extents(p.shards[5].extents, [](auto& e) { e[1].logical_end = e[1].physical_end + 1; }); },
         [](const Program& p) { return "shard 5 extent 1: " + to_string(p.shards[5].extents[1]); },
         [](const Program&) { return std::string("shard 5 has a malformed extent on axis 1"); }},
        {"a copy of a later shard",
         [&](Program& p) {
             const std::size_t c = first_copy(p);
             // Copy c is made to copy shard c, its own id, so its source is not an earlier shard.
             p.shards[c].definition = low::ShardDefinition(low::ShardDefinition::ExchangeCopy{low::LowShardId(static_cast<std::uint32_t>(c))});
         },
         [&](const Program& p) {
             // `first_copy` still finds the same c on the damaged program, because the definition
             // is still an exchange copy.
             const std::string c = std::to_string(first_copy(p));
             return "copy " + c + " of the later shard " + c;
         },
         [&](const Program& p) {
             const std::string c = std::to_string(first_copy(p));
             return "shard " + c + " copies shard " + c + ", which is not an earlier shard";
         }},
        {"an output view past its shard's storage",
         [&](Program& p) {
             // Widens the storage end of the last axis of the first run's output view by one.
             set_extents(first_run(p).output.extents, [](auto& e) { ++e.back().physical_end; });
         },
         [&](const Program& p) {
             return "tile 1 runs over a window outside its shard: " + to_string(first_run(p).output);
         },
         [&](const Program& p) {
             return "the output is a view that disagrees with its shard " +
                    std::to_string(first_run(p).output.shard.index());
         }},
        {"a transfer into another source's copy",
         [](Program& p) {
             std::swap(p.exchange_phases[1].transfers[0].destinations[0], p.exchange_phases[1].transfers[1].destinations[0]);
         },
         [](const Program& p) {
             // After the swap, transfer 0's destination is the copy that belonged to transfer 1.
             // It is therefore no copy of transfer 0's own source.
             const auto& transfer = p.exchange_phases[1].transfers[0];
             return "destination " + std::to_string(transfer.destinations[0].index()) + " is no copy of " +
                    std::to_string(transfer.source.shard.index());
         },
         [](const Program& p) {
             const auto& transfer = p.exchange_phases[1].transfers[0];
             return "exchange phase 1 writes shard " + std::to_string(transfer.destinations[0].index()) +
                    ", which is no copy of shard " + std::to_string(transfer.source.shard.index());
         }},
    };
    // The undamaged program must verify, so each refusal below comes from its case's damage.
    ASSERT_TRUE(low::verify(lowered_.program)) << "the undamaged program";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh copy, so the cases do not build on one another.
        Program program = lowered_.program;
        c.damage(program);
        const auto verified = low::verify(program);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().message, c.checker(program));
        const auto simulated = simulate(program, inputs_);
        ASSERT_FALSE(simulated);
        // The simulator must refuse the program with a Fault, not with any other kind of SimError.
        const auto* fault = simulated.error().get_if<SimError::Fault>();
        ASSERT_NE(fault, nullptr) << to_string(simulated.error());
        EXPECT_EQ(fault->fault.reason, c.simulator(program));
    }
}

}  // namespace
}  // namespace codegen::sim
