"""Placement from Python: the same placed programs, files and memory plan as vekc compile and memory."""

import json

import pytest

import codegen
from codegen import low, mid, place
from conftest import ROAD, road_graph


def road_program(tiles):
    g, config = road_graph(tiles)
    return low.lower_to_tiles(mid.lower(g, config, mid.ToyCostModel()), low.LowLoweringConfig(tiles))


def test_placement_writes_what_vekc_compile_writes(vekc, tmp_path):
    program = road_program(4)
    machine = place.MachineDescription().with_tile_memory(4 << 20)
    placement = place.place(program, machine)
    assert place.verify_placement(program, placement) is None
    manifest = place.make_manifest(program, placement)
    assert place.verify_manifest(program, placement, manifest) is None
    vekc("compile", ROAD, "--tiles", 4, "--tile-memory", 4 << 20, "-o", tmp_path)
    written = json.loads((tmp_path / "manifest.json").read_text())
    # vekc adds every file it wrote, with its size and checksum; the rest is make_manifest's.
    files = written.pop("files")
    assert written | {"files": []} == json.loads(manifest.to_json()) and list(manifest.files) == []
    names = [f"tile-{t}.{kind}" for t in range(4) for kind in ("code", "rows", "data")] + ["host.json"]
    assert [f["name"] for f in files] == names
    for listed in files:
        content = (tmp_path / listed["name"]).read_bytes()
        assert listed["bytes"] == len(content) and listed["sha256"] == place.sha256_hex(content)
    options = codegen.CodegenOptions(code_address=machine.code_address())
    for tile in placement.tiles:
        generated = codegen.emit(tile.program, placement.symbols, tile.host, options)
        assert (tmp_path / f"tile-{tile.program.tile}.code").read_bytes() == generated.bytes
        data = place.tile_data(program, placement, tile.program.tile)
        assert data.address == machine.data().start and data.bytes == (tmp_path / f"tile-{tile.program.tile}.data").read_bytes()


def test_memory_plan_is_the_one_vekc_prints(vekc):
    plan = place.plan_memory(road_program(2))
    assert plan.to_json() + "\n" == vekc("memory", ROAD, "--tiles", 2, "--format", "json").decode()
    assert [t.fragmentation for t in plan.tiles] == [t.peak - t.live_peak for t in plan.tiles]


def test_refusals_raise_placement_errors():
    with pytest.raises(place.PlacementError) as refused:
        place.place(road_program(1), place.MachineDescription().with_tile_memory(475136))
    assert refused.value.variant == "TileMemoryExceeded"
    assert refused.value.tile == 0 and refused.value.available == 64512
    assert refused.value.largest[0].name == "w"
    assert place.MachineDescription().with_alignment(3).check() == "alignment 3 is not a power of two of at least 4"
    # A tile the placement does not hold is a PlacementError carrying the broken promise.
    program = road_program(2)
    placement = place.place(program)
    with pytest.raises(place.PlacementError) as refused:
        place.tile_data(program, placement, 99)
    assert refused.value.variant == "InvalidProgram" and "99" in refused.value.error


@pytest.mark.parametrize("call", [
    lambda program, placement: place.tile_data(program, placement, 70000),
    lambda program, placement: place.tile_data(program, placement, -1),
    lambda program, placement: place.MachineDescription().with_tile_memory(2 ** 32),
    lambda program, placement: place.MachineDescription().with_code_bytes(-4),
])
def test_numbers_out_of_range_are_value_errors(call):
    program = road_program(1)
    with pytest.raises(ValueError, match="is outside"):
        call(program, place.place(program))


def test_the_whole_machine_computes_what_the_simulator_computes():
    import numpy as np
    from codegen import machine, sim

    program = road_program(4)
    placement = place.place(program, place.MachineDescription())
    rng = np.random.default_rng(5)
    inputs = {"x": rng.uniform(-1, 1, (64, 128)), "w": rng.uniform(-1, 1, (128, 256))}
    outputs = machine.run(program, placement, inputs)
    simulated = sim.simulate(program, inputs).outputs
    assert len(outputs) == 1 and outputs[0].shape == (64, 256)
    assert np.array_equal(outputs[0], simulated[0])
    with pytest.raises(KeyError, match='no array for input "w"'):
        machine.run(program, placement, {"x": inputs["x"]})
