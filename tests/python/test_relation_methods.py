"""Pair, triple and chart relation methods."""
import pytest
from tyme4py.sixtycycle import EarthBranch, HeavenStem

# tyme4py element index (wood, fire, earth, metal, water) to this module's element id.
ELEMENT_FROM_TYME = [1, 4, 3, 2, 0]


# tyme4py 1.5 stem and branch combinations, clashes and harms; exact over every pair.
def test_pairs_against_tyme4py(ctx):
    for a in range(10):
        for b in range(10):
            got = ctx.calc_stem_relation(a, b)
            element = HeavenStem(a).combine(HeavenStem(b))
            assert bool(got["flags"] & 0x1) == (element is not None), (a, b)
            assert got["combined_element_id"] == (255 if element is None else ELEMENT_FROM_TYME[element.get_index()])
    for a in range(12):
        for b in range(12):
            got = ctx.calc_branch_relation(a, b)
            branch = EarthBranch(a)
            element = branch.combine(EarthBranch(b))
            assert bool(got["flags"] & 0x01) == (element is not None), (a, b)
            assert got["combined_element_id"] == (255 if element is None else ELEMENT_FROM_TYME[element.get_index()])
            assert bool(got["flags"] & 0x02) == (branch.get_opposite().get_index() == b), (a, b)
            assert bool(got["flags"] & 0x04) == (branch.get_harm().get_index() == b), (a, b)


@pytest.mark.parametrize("method, args, result", [
    ("calc_stem_relation", (0, 5), {"flags": 0x1, "combined_element_id": 3}),
    ("calc_stem_relation", (6, 0), {"flags": 0x6, "combined_element_id": 255}),
    ("calc_branch_relation", (5, 8), {"flags": 0x19, "combined_element_id": 0}),
    ("calc_branch_relation", (6, 6), {"flags": 0x20, "combined_element_id": 255}),
    ("calc_branch_triple_relation", (4, 0, 8), {"flags": 0x1, "combined_element_id": 0}),
    ("calc_branch_triple_relation", (5, 6, 7), {"flags": 0x2, "combined_element_id": 4}),
    ("calc_branch_triple_relation", (1, 7, 10), {"flags": 0x4, "combined_element_id": 255}),
    ("calc_branch_triple_relation", (1, 1, 1), {"flags": 0, "combined_element_id": 255}),
])
def test_pair_dicts(ctx, method, args, result):
    got = getattr(ctx, method)(*args)
    assert got == result
    assert list(got) == ["flags", "combined_element_id"]


@pytest.mark.parametrize("method, args", [
    ("calc_stem_relation", (10, 0)),
    ("calc_branch_relation", (0, 12)),
    ("calc_branch_triple_relation", (0, 1, 12)),
])
def test_pair_errors(ctx, method, args):
    with pytest.raises(RuntimeError) as info:
        getattr(ctx, method)(*args)
    assert str(info.value) == f"Bazi.{method}: invalid argument"
    with pytest.raises(TypeError):
        getattr(ctx, method)(*args[:-1], 256)
    with pytest.raises(TypeError):
        getattr(ctx, method)(*args[:-1], 1.0)


def test_chart_relations(ctx):
    chart = ctx.calc_chart([0x00, 0x66, 0x00, 0x66])
    assert ctx.collect_chart_relations(chart, 0x0F) == [
        {"kind": 1, "pillar_mask": 0x0F, "combined_element_id": 255},
        {"kind": 2, "pillar_mask": 0x0F, "combined_element_id": 255},
        {"kind": 4, "pillar_mask": 0x0F, "combined_element_id": 255},
        {"kind": 9, "pillar_mask": 0x0A, "combined_element_id": 255},
    ]
    assert ctx.collect_chart_relations(chart, 0x0F, 1 << 9) == [
        {"kind": 9, "pillar_mask": 0x0A, "combined_element_id": 255}]
    assert ctx.collect_chart_relations(chart, pillar_mask=1) == []
    # The defaults take every position and every kind, the extras included.
    everything = ctx.collect_chart_relations(chart)
    assert everything == ctx.collect_chart_relations(chart=chart, pillar_mask=255, relation_mask=0xFFFF)
    assert any(r["pillar_mask"] & 0xF0 for r in everything)
    assert all(list(r) == ["kind", "pillar_mask", "combined_element_id"] for r in everything)


@pytest.mark.parametrize("pillar_mask, relation_mask", [(0, 0xFFFF), (256, 0xFFFF), (0x0F, 0x10000)])
def test_chart_relation_mask_errors(ctx, pillar_mask, relation_mask):
    chart = ctx.calc_chart([0x00, 0x66, 0x00, 0x66])
    with pytest.raises(RuntimeError) as info:
        ctx.collect_chart_relations(chart, pillar_mask, relation_mask)
    assert str(info.value) == "Bazi.collect_chart_relations count: invalid argument"


def test_chart_relation_invalid_selected_position(ctx):
    chart = ctx.calc_chart([0x00, 0x66, 0x00, 0x66])
    chart["extra"] = [0x00, 0x00, 0x00, 255]
    with pytest.raises(RuntimeError, match="^Bazi.collect_chart_relations count: invalid argument$"):
        ctx.collect_chart_relations(chart)
    assert len(ctx.collect_chart_relations(chart, 0x7F)) > 0
    with pytest.raises(TypeError):
        ctx.collect_chart_relations(chart, -1)
    with pytest.raises(TypeError):
        ctx.collect_chart_relations(chart, 255, 2 ** 32)
