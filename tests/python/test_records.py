"""Records, unions, identifiers and sequences as Python values."""

import copy

import pytest

import codegen
from codegen import graph, low, mid


def test_unions_print_compare_and_construct():
    f8 = mid.Precision.F8F143(-3)
    assert repr(f8) == "F8F143 { scale_exponent: -3 }" and f8.scale_exponent == -3
    assert f8 == mid.Precision.F8F143(scale_exponent=-3) != mid.Precision.F8F143(2)
    assert f8.variant == "F8F143" and f8.bytes() == 1 and mid.Precision.F32.bytes() == 4
    assert f8.to_json() == '{"F8F143": {"scale_exponent": -3}}'
    assert mid.Precision.F16.to_json() == '"F16"'
    assert len({mid.Precision.F16, mid.Precision.F16, mid.Precision.F32}) == 2
    with pytest.raises(AttributeError, match="scale_exponent"):
        mid.Precision.F16.scale_exponent
    with pytest.raises(ValueError, match="scale_exponent"):
        mid.Precision.F8F143(200)
    with pytest.raises(TypeError, match="unexpected keyword"):
        mid.Precision.F8F143(exponent=1)


def test_records_take_their_fields_in_order_or_by_name():
    layout = mid.Layout.row_sharded(4)
    assert repr(layout) == ("Layout { order: RowMajor, tiling: TensorTiling { tile_count: 4, replicas: 1, axes: "
                            "[AxisTiling { axis: FromEnd(2), partitions: 4, block_size: 1, padding: Reject }] }, "
                            "memory_class: VekStandard }")
    tiling = mid.TensorTiling.sharded(mid.TensorAxis.FromEnd(2), 4)
    assert layout == mid.Layout(mid.ElementOrder.RowMajor, tiling) == mid.Layout.row_major(tiling)
    assert layout.tiling.axes[0].axis.position == 2
    assert mid.TensorFormat(layout=layout, precision=mid.Precision.F16).precision == mid.Precision.F16
    assert low.LowLoweringConfig(4).tile_count == 4
    with pytest.raises(TypeError, match="multiple values"):
        mid.TensorFormat(mid.Precision.F16, precision=mid.Precision.F32)
    with pytest.raises(TypeError, match="takes 2 positional"):
        mid.TensorFormat(mid.Precision.F16, layout, 3)
    with pytest.raises(TypeError, match="TensorFormat.layout"):
        mid.TensorFormat(mid.Precision.F16, "row_sharded")
    assert copy.deepcopy(layout) == layout


def test_keyword_field_names_take_an_underscore():
    kind = mid.MidOperationKind.CastPrecision(from_=mid.Precision.F16, to=mid.Precision.F32)
    assert kind.from_ == mid.Precision.F16 and repr(kind) == "CastPrecision { from: F16, to: F32 }"


def test_layout_checks_raise_layout_errors():
    assert mid.Layout.amp_left(64, 2).padded_shape([4, 100]) == [4, 128]
    blocks = mid.AxisTiling(mid.TensorAxis.FromEnd(1), 2, 64, mid.Padding.Reject)
    layout = mid.Layout.row_major(mid.TensorTiling(tile_count=2, axes=[blocks]))
    with pytest.raises(mid.LayoutError) as caught:
        layout.padded_shape([4, 100])
    assert caught.value.variant == "IndivisibleAxis"
    assert caught.value.fields == {"axis": 1, "extent": 100, "block_size": 64}
    with pytest.raises(mid.LayoutError) as caught:
        mid.Layout.row_sharded(4).padded_shape([8])
    assert caught.value.axis == mid.TensorAxis.FromEnd(2) and caught.value.rank == 1


def test_identifiers():
    v = graph.ValueId(3)
    assert repr(v) == "ValueId(3)" and v.index() == 3 and [10, 11, 12, 13][v] == 13
    assert v == graph.ValueId(3) and v != graph.OperationId(3) and v < graph.ValueId(4)
    assert {v: 1}[graph.ValueId(3)] == 1
    with pytest.raises(ValueError):
        graph.ValueId(-1)


def test_sequences_inside_records():
    candidates = mid.LoweringConfig(4).operator_candidates
    assert len(candidates) == 8 and isinstance(candidates, codegen.SequenceView)
    assert candidates == mid.default_operator_candidates(4)
    assert candidates[-1] == candidates[7] and candidates[::4] == [candidates[0], candidates[4]]
    assert repr(candidates) == repr(list(candidates))
    assert candidates.to_json().startswith('[{"operator": {"Gemm"')
    with pytest.raises(IndexError):
        candidates[8]
    with pytest.raises(TypeError):
        hash(candidates)


def test_every_record_has_its_fields_text_and_json_forms():
    """Each record made with its defaults: every field reads as a Python value, none left unbound."""
    checked = 0
    for module in (codegen, graph, mid, low):
        for name in dir(module):
            cls = getattr(module, name)
            fields = [p for p, v in vars(cls).items() if isinstance(v, property)] if isinstance(cls, type) else []
            if not fields or not hasattr(cls, "to_json") or name in ("TileCode", "BuiltGraph", "GraphFile"):
                continue
            try:
                value = cls()
            except TypeError:
                continue  # takes the arguments of its C++ constructor
            for field in fields:
                getattr(value, field)
            assert repr(value).startswith(name) and value.to_json().startswith("{")
            assert value == cls() and hash(value) == hash(cls())
            checked += 1
    assert checked > 40
