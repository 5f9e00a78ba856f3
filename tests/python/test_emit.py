"""Code emission and the emulator from Python: the same bytes and trace as vekc."""

import pytest

import codegen
from conftest import TILE7


def tile7_by_hand():
    """The program of examples/tile7.tile.json, built from records."""
    program = codegen.TileProgram(tile=7, steps=[
        codegen.TileStep.Exchange(codegen.ExchangeStep(address=393216, row=[codegen.inactive_row_word] + [0] * 8)),
        codegen.ComputeStep(symbol="gemm", output_address=458752, input_addresses=[462848, 466944], arguments=[64]),
    ])
    symbols = {codegen.complete_symbol: 327684, "gemm": 331776}
    return program, symbols, codegen.CodegenOptions(code_address=335872)


def test_emitted_bytes_are_those_of_vekc(vekc, tmp_path):
    out = tmp_path / "tile7.bin"
    vekc("emit", TILE7, "-o", out)
    loaded = codegen.load_tile_file(TILE7)
    program, symbols, options = tile7_by_hand()
    assert loaded.program == program and loaded.symbols == symbols and loaded.options == options
    generated = codegen.emit(program, symbols, options=options)
    assert isinstance(generated.bytes, bytes)
    assert generated.bytes == out.read_bytes()
    assert repr(generated) + "\n" == vekc("emit", TILE7).decode()
    assert generated.words() == [int.from_bytes(generated.bytes[i:i + 4], "little")
                                 for i in range(0, len(generated.bytes), 4)]
    assert [row.address for row in generated.exchange_rows] == [393216]


def test_emulator_trace_is_the_one_vekc_runs(vekc):
    loaded = codegen.load_tile_file(TILE7)
    generated = codegen.emit(loaded.program, loaded.symbols, loaded.host, loaded.options)
    options = codegen.RunOptions(code_address=loaded.options.code_address,
                                 kernel_registers=codegen.kernel_registers(loaded.program))
    trace = codegen.run(generated, loaded.symbols, options)
    assert codegen.listing(trace) == vekc("run", TILE7).decode()
    calls = codegen.calls(trace)
    assert [call.routine for call in calls][-1] == codegen.complete_symbol
    assert calls[-2].routine == "gemm" and calls[-2].arguments[:2] == [458752, 462848]


@pytest.mark.parametrize("change, text", [
    (dict(options=codegen.CodegenOptions(invocations=0)), 'Invalid("invocation count must be nonzero")'),
    (dict(symbols={"gemm": 331776}), 'Invalid("missing runtime symbol vek_stack_static_complete")'),
])
def test_emission_refusals_raise_codegen_error(change, text):
    program, symbols, options = tile7_by_hand()
    arguments = dict(program=program, symbols=symbols, options=options)
    arguments.update(change)
    with pytest.raises(codegen.CodegenError) as caught:
        codegen.emit(**arguments)
    assert str(caught.value) == text and caught.value.variant == "Invalid"


def test_encoder_errors_nest_inside_codegen_errors():
    code = codegen.TileCode()
    code.setzi(2, 0x12345678)
    assert len(code.words) == 3
    with pytest.raises(codegen.CodegenError) as caught:
        code.call(3, 2)
    error = caught.value
    assert error.variant == "Exchange" and isinstance(error.error, codegen.ExchangeError)
    assert error.error.variant == "Schedule" and error.error.message == "call operand"
    assert len(code.words) == 3
    with pytest.raises(codegen.ExchangeError, match="setzi operand"):
        codegen.encode_setzi_m(16, 0)


def test_bad_files_raise_input_errors(tmp_path):
    bad = tmp_path / "bad.tile.json"
    bad.write_text('{"program": {"tile": 7}}')
    with pytest.raises(codegen.InputError) as caught:
        codegen.load_tile_file(bad)
    assert caught.value.stage == "input" and "steps" in str(caught.value)
    with pytest.raises(codegen.InputError, match="line 1"):
        codegen.parse_graph_file("{")
    with pytest.raises(codegen.InputError):
        codegen.load_graph_file(tmp_path / "missing.graph.json")
