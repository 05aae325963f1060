"""Chart dicts read back by collect_chart_relations and collect_target_shen_sha: round trips and error order."""
import copy

import pytest

CAST_ERROR = ("Unable to cast Python instance of type {} to C++ type '?' "
              "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)")
KEYS = ["pillars", "extra", "hidden_stem_count", "hidden_stems", "visible_ten_gods", "hidden_ten_gods",
        "life_stages", "nayin_ids"]
NESTED = {"hidden_stems", "hidden_ten_gods"}


@pytest.fixture()
def chart(ctx):
    return ctx.calc_chart([0x00, 0x22, 0x44, 0x68])


def read_back(ctx, chart):
    """Both readers of a chart dict; each raises the reader's error."""
    return ctx.collect_chart_relations(chart), ctx.collect_target_shen_sha(chart, 0x11, 2, 1)


def as_tuples(chart):
    return {k: tuple(tuple(r) for r in v) if k in NESTED else tuple(v) for k, v in chart.items()}


def test_round_trip_lists_and_tuples(ctx):
    for pillars in ([0x00, 0x22, 0x44, 0x68], [0x9B, 0x91, 0x66, 0x0A], [0x55, 0x55, 0x55, 0x55]):
        chart = ctx.calc_chart(pillars)
        before = copy.deepcopy(chart)
        expected = read_back(ctx, chart)
        assert chart == before, "the input dict is never changed"
        assert read_back(ctx, as_tuples(chart)) == expected
        assert read_back(ctx, dict(chart, note="ignored", extra_key=None)) == expected


@pytest.mark.parametrize("key", KEYS)
def test_missing_key(ctx, chart, key):
    del chart[key]
    for reader in (lambda: ctx.collect_chart_relations(chart), lambda: ctx.collect_target_shen_sha(chart, 0, 0)):
        with pytest.raises(KeyError) as info:
            reader()
        assert info.value.args == (key,)


@pytest.mark.parametrize("value, type_name", [
    ("abcd", "<class 'str'>"),
    (None, "<class 'NoneType'>"),
    (5, "<class 'int'>"),
    ([0, 0, 0, 256], "<class 'list'>"),
    ([0, 0, 0, -1], "<class 'list'>"),
    ([0, 0, 0, 1.0], "<class 'list'>"),
    ([0, 0, 0, "0"], "<class 'list'>"),
    ((0, 0, 0, None), "<class 'tuple'>"),
    (b"\x00\x00\x00\x00", "<class 'bytes'>"),
])
def test_value_that_does_not_convert(ctx, chart, value, type_name):
    for key in ("pillars", "nayin_ids"):
        bad = dict(chart, **{key: value})
        with pytest.raises(RuntimeError) as info:
            ctx.collect_chart_relations(bad)
        assert str(info.value) == CAST_ERROR.format(type_name)


def test_nested_row_that_does_not_convert(ctx, chart):
    for rows, type_name in (([[9, 255, 255]] * 3 + [[9, 255, 256]], "<class 'list'>"),
                            ([[9, 255, 255]] * 3 + ["abc"], "<class 'list'>"),
                            ([0, 0, 0, 0], "<class 'list'>")):
        with pytest.raises(RuntimeError) as info:
            ctx.collect_target_shen_sha(dict(chart, hidden_ten_gods=rows), 0, 0)
        assert str(info.value) == CAST_ERROR.format(type_name)


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("length", [3, 5])
def test_invalid_length(ctx, chart, key, length):
    value = (chart[key] * 2)[:length]
    with pytest.raises(ValueError) as info:
        ctx.collect_chart_relations(dict(chart, **{key: value}))
    assert str(info.value) == f"{key} has an invalid length"


@pytest.mark.parametrize("change, error, text", [
    # Every key is fetched and converted before any length is looked at.
    ({"pillars": [0, 0, 0], "nayin_ids": None}, RuntimeError, CAST_ERROR.format("<class 'NoneType'>")),
    ({"nayin_ids": [0, 0, 0], "pillars": [0, 0]}, ValueError, "pillars has an invalid length"),
    # Lengths in key order, then rows pillar by pillar, hidden stems before hidden ten gods.
    ({"life_stages": [0], "hidden_stems": [[0, 0]] * 4}, ValueError, "life_stages has an invalid length"),
    ({"hidden_stems": [[9, 255, 255], [9, 255]] + [[9, 255, 255]] * 2,
      "hidden_ten_gods": [[9, 255]] + [[9, 255, 255]] * 3}, ValueError, "hidden_ten_gods row has an invalid length"),
    ({"hidden_stems": [[9, 255]] + [[9, 255, 255]] * 3,
      "hidden_ten_gods": [[9, 255]] + [[9, 255, 255]] * 3}, ValueError, "hidden_stems row has an invalid length"),
    ({"hidden_stems": [[9, 255, 255]] * 3 + [[9, 255, 255, 255]]}, ValueError,
     "hidden_stems row has an invalid length"),
])
def test_error_order(ctx, chart, change, error, text):
    with pytest.raises(error) as info:
        ctx.collect_chart_relations(dict(chart, **change))
    assert str(info.value) == text


def test_missing_last_key_before_first_length(ctx, chart):
    bad = dict(chart, pillars=[0, 0, 0])
    del bad["nayin_ids"]
    with pytest.raises(KeyError):
        ctx.collect_chart_relations(bad)


def test_bytes_are_not_validated_by_the_reader(ctx, chart):
    # Only the core decides what the bytes mean: relations read pillars and extras, shen sha the pillars.
    odd = dict(chart, hidden_stem_count=[9, 9, 9, 9], life_stages=[255] * 4, nayin_ids=[200] * 4)
    assert ctx.collect_chart_relations(odd) == ctx.collect_chart_relations(chart)
    assert ctx.collect_target_shen_sha(odd, 0x11, 2, 0) == ctx.collect_target_shen_sha(chart, 0x11, 2, 0)
