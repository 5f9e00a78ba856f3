"""Tile lowering from Python: the program, its summary, and the same results as vekc."""

import json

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
    file = codegen.load_model_file(model)
    built = file.build()
    planned = mid.lower(built.graph, file.lowering_config(built, 4), mid.ToyCostModel())
    summary = low.lower_to_tiles(planned, low.LowLoweringConfig(4)).summary(planned)
    assert repr(summary) + "\n" == vekc("tiles", model, "--tiles", 4, "--summary").decode()
    with pytest.raises(codegen.InputError) as refused:
        codegen.load_model_file(ROAD)
    assert refused.value.stage == "input"
    with pytest.raises(ValueError):
        codegen.load_model_file(model, input_formats={"x": "F99,replicated"})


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
