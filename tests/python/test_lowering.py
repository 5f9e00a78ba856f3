"""Tile lowering from Python: the program, its summary, and the same results as vekc."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import codegen
from codegen import low, mid
from conftest import ROAD, road_graph


@pytest.mark.parametrize("tiles", [1, 4, 16, 64, 256])
def test_summary_matches_vekc_at_several_tile_counts(vekc, tiles):
    g, config = road_graph(tiles)
    planned = mid.lower(g, config, mid.ToyCostModel())
    program = low.lower_to_tiles(planned, low.LowLoweringConfig(tiles))
    summary = program.summary(planned)
    assert summary == low.summarize(program, planned)
    assert summary.to_json() + "\n" == vekc("tiles", ROAD, "--tiles", tiles, "--summary", "--format", "json").decode()
    assert repr(summary) + "\n" == vekc("tiles", ROAD, "--tiles", tiles, "--summary").decode()
    assert summary.tile_count == tiles == program.tile_count
    assert len(program.tiles) == tiles and len(program.shards) == summary.shards


@pytest.mark.parametrize("tiles", [2, 4])
def test_program_is_the_one_vekc_prints(vekc, tiles):
    g, config = road_graph(tiles)
    program = low.lower_to_tiles(mid.lower(g, config, mid.ToyCostModel()), low.LowLoweringConfig(tiles))
    assert repr(program) + "\n" == vekc("tiles", ROAD, "--tiles", tiles).decode()
    assert json.loads(program.to_json()) == json.loads(vekc("tiles", ROAD, "--tiles", tiles, "--format", "json"))


def test_program_records_read_natively():
    g, config = road_graph(4)
    program = low.lower_to_tiles(mid.lower(g, config, mid.ToyCostModel()), low.LowLoweringConfig(4))
    shard = program.shards[5]
    assert shard.id == low.LowShardId(5) and shard.tile == 1
    assert program.shards[shard.id] == shard and program.shards[-1] == program.shards[len(program.shards) - 1]
    assert shard.definition.variant == "Value"
    assert [e.axis for e in shard.extents] == [0, 1]
    kinds = {work.variant for tile in program.tiles for work in tile.work}
    assert kinds <= {"Exchange", "Kernel", "Repeat"} and "Kernel" in kinds
    run = next(work.run for work in program.tiles[0].work if work.variant == "Kernel")
    assert run.output.shard in [s.id for s in program.shards]
    assert program.inputs[0].name == "x" and len(program.inputs[0].shards) == 4
    with pytest.raises(IndexError):
        program.shards[len(program.shards)]
    assert program.shards[1:3] == [program.shards[1], program.shards[2]]


def test_records_outlive_the_program_they_came_from():
    g, config = road_graph(4)
    program = low.lower_to_tiles(mid.lower(g, config, mid.ToyCostModel()), low.LowLoweringConfig(4))
    shards = program.shards
    last = program.tiles[-1].work[-1]
    expected = (repr(shards), repr(last))
    del program
    assert (repr(shards), repr(last)) == expected


def test_tile_lowering_errors():
    g, config = road_graph(4)
    planned = mid.lower(g, config, mid.ToyCostModel())
    with pytest.raises(low.LowLoweringError) as caught:
        low.lower_to_tiles(planned, low.LowLoweringConfig(8))
    error = caught.value
    assert error.variant == "TileCountMismatch"
    assert (error.value, error.declared, error.scheduled) == (mid.MidValueId(0), 4, 8)
    assert str(error) == "TileCountMismatch { value: MidValueId(0), declared: 4, scheduled: 8 }"
    with pytest.raises(low.LowLoweringError, match="EmptyTileGroup"):
        low.lower_to_tiles(planned, low.LowLoweringConfig(0))


def test_a_model_file_lowers_as_vekc_lowers_it(vekc):
    model = ROAD.parent / "mlp.onnx"
    if os.environ.get("CODEGEN_MODEL_FILES") == "0":
        with pytest.raises(codegen.InputError, match="this build has no model-file support") as refused:
            codegen.load_model_file(model)
        assert refused.value.stage == "input"
        return
    file = codegen.load_model_file(model)
    built = file.build()
    planned = mid.lower(built.graph, file.lowering_config(built, 4), mid.ToyCostModel())
    # vekc lowers a model with windowed exchanges unless told otherwise.
    windows = low.LowLoweringConfig(4, exchange=low.ExchangeMode.Windows)
    summary = low.lower_to_tiles(planned, windows).summary(planned)
    assert repr(summary) + "\n" == vekc("tiles", model, "--tiles", 4, "--summary").decode()
    design = low.lower_to_tiles(planned, low.LowLoweringConfig(4)).summary(planned)
    assert repr(design) + "\n" == vekc("tiles", model, "--tiles", 4, "--summary", "--exchange", "design").decode()
    with pytest.raises(codegen.InputError) as refused:
        codegen.load_model_file(ROAD)
    assert refused.value.stage == "input"
    with pytest.raises(ValueError):
        codegen.load_model_file(model, input_formats={"x": "F99,replicated"})


def value_precisions(planned):
    return {str(value.tensor_type.format.precision) for value in planned.values}


def test_a_float32_model_plans_in_float32_unless_told_otherwise(vekc):
    model = ROAD.parent / "mlp.onnx"
    file = codegen.load_model_file(model)
    assert file.model_precision == mid.Precision.F32
    built = file.build()
    planned = mid.lower(built.graph, file.lowering_config(built, 4), mid.ToyCostModel())
    assert value_precisions(planned) == {"F32"}
    assert repr(planned) + "\n" == vekc("plan", model, "--tiles", 4).decode()
    for precision in ["any", "f16"]:
        free = mid.lower(built.graph, file.lowering_config(built, 4, precision=precision), mid.ToyCostModel())
        assert "F16" in value_precisions(free)
        assert repr(free) + "\n" == vekc("plan", model, "--tiles", 4, "--precision", precision).decode()
    # A graph file plans as designed unless asked otherwise: its inputs arrive in F16.
    road = codegen.load_graph_file(ROAD)
    road_built = road.build()
    assert road.model_precision is None
    assert road.lowering_config(road_built, 4) == road.lowering_config(road_built, 4, "default", "any")
    with pytest.raises(ValueError, match="invalid precision \"f32\""):
        file.lowering_config(built, 4, precision="f32")
    with pytest.raises(ValueError, match="invalid catalogue"):
        file.lowering_config(built, 4, catalogue="big")


ONNX_TEST_DATA = pathlib.Path("/usr/share/libonnx-testdata/data")


@pytest.mark.parametrize("model", ["node/test_add_bcast", "node/test_gemm_default_scalar_bias",
                                   "pytorch-converted/test_Linear"])
def test_bias_adds_of_test_data_plan_with_the_model_files_catalogue(model):
    path = ONNX_TEST_DATA / model / "model.onnx"
    if os.environ.get("CODEGEN_MODEL_FILES") == "0" or not path.exists():
        pytest.skip("no model files or no ONNX test data")
    file = codegen.load_model_file(path)
    built = file.build()
    config = file.lowering_config(built, 4)
    assert config == file.lowering_config(built, 4, catalogue="extended")
    mid.lower(built.graph, config, mid.ToyCostModel())
    with pytest.raises(mid.LoweringError, match="NoCandidate"):
        mid.lower(built.graph, file.lowering_config(built, 4, catalogue="default"), mid.ToyCostModel())


def test_a_catalogue_kept_at_a_precision():
    catalogue = mid.extended_operator_candidates(4)
    kept = mid.candidates_at_least(catalogue, mid.Precision.F32)
    assert len(kept) == 7 + len(mid.function_operator_candidates(4)) // 2 and all(c.output.format.precision == mid.Precision.F32 for c in kept)
    assert not mid.computes_at_least(catalogue[0], mid.Precision.F32)  # the F16 GEMM
    assert mid.at_least(mid.Precision.F16, mid.Precision.F8F143(scale_exponent=4))
    assert not mid.at_least(mid.AccumulationPrecision.F16, mid.Precision.F32)


def test_windowed_exchanges_move_the_lower_bound_and_keep_the_runs(vekc):
    tiles = 4
    g, config = road_graph(tiles)
    planned = mid.lower(g, config, mid.ToyCostModel())
    design = low.lower_to_tiles(planned, low.LowLoweringConfig(tiles))
    windows = low.lower_to_tiles(planned, low.LowLoweringConfig(tiles, exchange=low.ExchangeMode.Windows))
    assert low.LowLoweringConfig(tiles).exchange == low.ExchangeMode.Design
    traffic = low.exchange_traffic(windows)
    assert traffic.exchanged_bytes == traffic.lower_bound_bytes == low.exchange_traffic(design).lower_bound_bytes
    summary = windows.summary(planned)
    assert summary.kernel_runs == design.summary(planned).kernel_runs
    assert summary.shards < design.summary(planned).shards
    printed = vekc("tiles", ROAD, "--tiles", tiles, "--summary", "--format", "json", "--exchange", "windows")
    assert summary.to_json() + "\n" == printed.decode()


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the address sanitizer cannot run under a limit")
def test_memory_that_runs_out_raises_out_of_memory_error():
    """A lowering that outgrows the address-space limit raises codegen.OutOfMemoryError, which is
    also a MemoryError, and the interpreter goes on; run in a process of its own for its limit."""
    script = textwrap.dedent("""
        import resource
        import codegen
        from codegen import low, mid
        from conftest import road_graph

        g, config = road_graph(1024)
        planned = mid.lower(g, config, mid.ToyCostModel())
        status = open("/proc/self/status").read()
        used = int(status.split("VmSize:")[1].split()[0]) * 1024
        # The lowering needs about 170 MB; this leaves it 32 MB.
        resource.setrlimit(resource.RLIMIT_AS, (used + (32 << 20), resource.RLIM_INFINITY))
        try:
            low.lower_to_tiles(planned, low.LowLoweringConfig(1024))
        except codegen.OutOfMemoryError as error:
            assert isinstance(error, codegen.Error) and isinstance(error, MemoryError)
            print(str(error), error.variant, error.to_json())
        # Still alive: a small lowering works once the memory is back.
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        g, config = road_graph(4)
        print(low.lower_to_tiles(mid.lower(g, config, mid.ToyCostModel()), low.LowLoweringConfig(4)).tile_count)
    """)
    done = subprocess.run([sys.executable, "-c", script], cwd=pathlib.Path(__file__).parent, capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, 'out of memory OutOfMemory "OutOfMemory"\n4\n'), done.stderr


def test_the_transformer_encoder_example_lowers_as_vekc_lowers_it(vekc):
    model = ROAD.parent / "encoder_layer.onnx"
    if os.environ.get("CODEGEN_MODEL_FILES") == "0":
        pytest.skip("no model files")
    file = codegen.load_model_file(model)
    built = file.build()
    kinds = {str(operation.kind).split(" ")[0] for operation in built.graph.operations()}
    assert {"Movement", "Join"} & kinds == {"Movement"}
    for tiles in [1, 4, 16]:
        planned = mid.lower(built.graph, file.lowering_config(built, tiles), mid.ToyCostModel())
        windows = low.LowLoweringConfig(tiles, exchange=low.ExchangeMode.Windows)
        summary = low.lower_to_tiles(planned, windows).summary(planned)
        assert repr(summary) + "\n" == vekc("tiles", model, "--tiles", tiles, "--summary").decode()
