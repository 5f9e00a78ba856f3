// The placement verifier catches damaged placements, naming the tile, the step and the shard.
#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include <functional>

#include "lowered.hpp"

namespace codegen::place {
namespace {

using testing::lowered;
using testing::placed;
using testing::road;

// A named change made to a copy of the intact placement, with a piece of text the verifier's error
// message must contain for that change to count as caught.
struct Damage {
    const char* label;
    // Receives the program and the placement to change in place; none of the changes below read
    // the program.
    std::function<void(const low::LowProgram&, Placement&)> apply;
    const char* message;  // a part of the verifier's message
};

// The canonical shard of mid-level value `value` on `tile` of a `tiles`-tile program.
std::uint32_t shard_of(std::uint32_t value, std::uint32_t tile, std::uint32_t tiles) { return value * tiles + tile; }

// Returns the compute step at index `step` of `tile`'s program. The result of get_if is
// dereferenced without a check, so that step must be a Compute step.
ComputeStep& compute(Placement& placement, std::uint16_t tile, std::size_t step) {
    return placement.tiles[tile].program.steps[step].get_if<TileStep::Compute>()->step;
}

TEST(VerifyPlacement, DamagedPlacementsAreCaught) {
    // The road on four tiles: values x 0, w 1, x_left 2, w_right 3, y 4, y_rows 5, z 6.
    const low::LowProgram program = road(4);
    // The undamaged placement must verify first, so every failure below is caused by its own
    // change alone.
    const Placement intact = placed(program);
    ASSERT_TRUE(verify_placement(program, intact).has_value());
    const std::vector<Damage> damages = {
        {"two live shards overlapping",
         [](const low::LowProgram&, Placement& p) {
             // Gives w_right's shard on tile 0 (3 * 4 + 0 = 12) the address of x_left's shard
             // there (2 * 4 + 0 = 8), while both values are live.
             p.shard_addresses[shard_of(3, 0, 4)] = p.shard_addresses[shard_of(2, 0, 4)];
         },
         "overlap while both are live"},
        {"a view shifted past its shard",
         [](const low::LowProgram&, Placement& p) {
             // The last step on tile 0 is the gelu run. Its first input address moves by 16 * 256
             // * 2 = 8192, past the end of the shard it reads.
             ComputeStep& gelu = compute(p, 0, p.tiles[0].program.steps.size() - 1);
             gelu.input_addresses[0] += 16 * 256 * 2;
         },
         "reads input 0 at"},
        {"an output shifted by one element",
         [](const low::LowProgram&, Placement& p) {
             // Per the label, 2 is the size of one element here.
             compute(p, 1, p.tiles[1].program.steps.size() - 1).output_address += 2;
         },
         "writes its output at"},
        {"a row pointing at another receive table",
         [](const low::LowProgram&, Placement& p) {
             // Step 0 on tile 2 must be an exchange step. Adding 4 to its receive-table word makes
             // it point at a different table.
             p.tiles[2].program.steps[0].get_if<TileStep::Exchange>()->step.row[row_word::receive_table] += 4;
         },
         "tile 2, step 0: Exchange"},
        {"a kernel replaced",
         [](const low::LowProgram&, Placement& p) {
             // Swaps the last kernel on tile 3 for its F32 variant; the message must name both the
             // kernel found and the F16 kernel expected.
             compute(p, 3, p.tiles[3].program.steps.size() - 1).symbol = "vek_kernel_gelu_dense_f32_f32";
         },
         "calls vek_kernel_gelu_dense_f32_f32, not vek_kernel_gelu_dense_f16_f16"},
        {"a step dropped",
         [](const low::LowProgram&, Placement& p) { p.tiles[1].program.steps.pop_back(); },
         "tile 1: the steps end before"},
        {"an output phase made inactive",
         [](const low::LowProgram&, Placement& p) { p.tiles[0].host.outputs[0] = HostPhase{}; },
         "tile 0: its host program"},
        {"a code size misrecorded",
         [](const low::LowProgram&, Placement& p) { p.tiles[3].code_bytes += 4; },
         "tile 3: its code takes"},
        {"a shard placed in the tables",
         [](const low::LowProgram&, Placement& p) {
             // Moves z's shard on tile 2 (6 * 4 + 2 = 26) to the first address of that tile's
             // tables.
             p.shard_addresses[shard_of(6, 2, 4)] = p.tiles[2].tables.start;
         },
         "lies outside the data region above the tables"},
        {"a routine outside its region",
         [](const low::LowProgram&, Placement& p) { p.symbols.begin()->second = 0x4000; },
         "lies outside the routine region"},
    };
    // Each change is applied to a fresh copy of the intact placement, so no two changes combine,
    // and the trace names the failing case.
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.label);
        Placement damaged = intact;
        damage.apply(program, damaged);
        const auto verified = verify_placement(program, damaged);
        ASSERT_FALSE(verified.has_value());
        // Checks for the expected text only as a substring, and prints the full message when it is
        // missing.
        EXPECT_NE(verified.error().message.find(damage.message), std::string::npos) << verified.error().message;
    }
}

// The loop count the lowered program records must survive placement unchanged.
TEST(VerifyPlacement, LoopsMustKeepTheirCounts) {
    // A repeated graph lowered on two tiles, whose step 1 on tile 1 is a Repeat step running 3
    // passes.
    const low::LowProgram program = lowered(low::fixtures::repeat_mid_graph(2, 3, 3), 2);
    Placement damaged = placed(program);
    damaged.tiles[1].program.steps[1].get_if<TileStep::Repeat>()->step.count = 4;
    const auto verified = verify_placement(program, damaged);
    ASSERT_FALSE(verified.has_value());
    // The message gives the tile, the step, the count found and the count expected.
    EXPECT_EQ(verified.error().message, "tile 1, step 1: the loop runs 4 passes, not 3");
}

// The manifest built from a placement must agree with it, and the manifest verifier rejects one
// that does not.
TEST(VerifyManifest, TheManifestMustDescribeThePlacement) {
    const low::LowProgram program = road(2);
    const Placement placement = placed(program);
    const Manifest manifest = make_manifest(program, placement);
    ASSERT_EQ(manifest.values.size(), 7u);
    EXPECT_EQ(manifest.values[0].name, "x");
    EXPECT_EQ(manifest.values[0].shards.front(),
              (ManifestShard{low::LowShardId(0), 0, placement.shard_addresses[0], 32 * 128 * 2}));
    // The code and stack addresses come from the default machine description.
    EXPECT_EQ(manifest.tiles[1].code_address, MachineDescription().code_address());
    EXPECT_EQ(manifest.tiles[1].stack_address, MachineDescription().stack_address());
    EXPECT_TRUE(verify_manifest(program, placement, manifest).has_value());

    Manifest moved = manifest;
    // Shifting one shard's address by 8 is enough for the manifest to disagree with the placement.
    moved.values[4].shards[1].address = *moved.values[4].shards[1].address + 8;
    EXPECT_NE(verify_manifest(program, placement, moved).error().message.find("the manifest places ManifestShard"),
              std::string::npos);
    Manifest renamed = manifest;
    // A code size of 0 no longer matches the placement's record for tile 0.
    renamed.tiles[0].code_bytes = 0;
    EXPECT_TRUE(verify_manifest(program, placement, renamed).error().message.starts_with("the manifest's tile 0 is"));
}

// The checksum a manifest records for a file is SHA-256, as sha256sum prints it: the standard's
// own examples, and lengths around the 55- and 64-byte edges where the padding takes a block of
// its own.
TEST(ManifestFile, RecordsTheSizeAndTheSha256OfItsBytes) {
    // Reads the string's bytes in place as unsigned bytes for the hash.
    const auto sum = [](std::string_view text) {
        return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    EXPECT_EQ(sum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sum("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sum(std::string(55, 'a')), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
    EXPECT_EQ(sum(std::string(64, 'a')), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
    EXPECT_EQ(sum(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    // The file entry records the name, the byte count 3 and the hex SHA-256 of the bytes 1, 2, 3.
    EXPECT_EQ(manifest_file("tile-0.code", bytes),
              (ManifestFile{"tile-0.code", 3, "039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81"}));
}

}  // namespace
}  // namespace codegen::place
