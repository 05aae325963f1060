"""calc_chart: the chart dict, its errors, and whole charts against two independent almanac libraries."""
import datetime

import pytest
from lunar_python import Solar
from lunar_python.util import LunarUtil
from tyme4py.culture import Sound
from tyme4py.eightchar import EightChar
from tyme4py.sixtycycle import EarthBranch, HeavenStem, SixtyCycle

CHART_KEYS = ["pillars", "extra", "hidden_stem_count", "hidden_stems", "visible_ten_gods", "hidden_ten_gods",
              "life_stages", "nayin_ids"]
TEN_GODS = ["比肩", "劫财", "食神", "伤官", "偏财", "正财", "七杀", "正官", "偏印", "正印"]
LIFE_STAGES = ["长生", "沐浴", "冠带", "临官", "帝旺", "衰", "病", "死", "墓", "绝", "胎", "养"]


def code(index):
    """Pillar code of a sexagenary index."""
    return (index % 10) * 16 + index % 12


def index_of(pillar):
    return (6 * (pillar >> 4) - 5 * (pillar & 15) + 60) % 60


def test_chart_dict_layout(ctx):
    chart = ctx.calc_chart([0x00, 0x00, 0x00, 0x00])
    assert list(chart) == CHART_KEYS
    assert chart == {
        "pillars": [0, 0, 0, 0],
        "extra": [0x55, 0x31, 0x13, 0x51],
        "hidden_stem_count": [1, 1, 1, 1],
        "hidden_stems": [[9, 255, 255]] * 4,
        "visible_ten_gods": [0, 0, 0, 0],
        "hidden_ten_gods": [[9, 255, 255]] * 4,
        "life_stages": [1, 1, 1, 1],
        "nayin_ids": [0, 0, 0, 0],
    }
    # Each call builds new lists.
    assert chart["hidden_stems"][0] is not chart["hidden_stems"][1]


def test_pillars_accept_any_sequence(ctx):
    expected = ctx.calc_chart([0x00, 0x22, 0x44, 0x68])
    assert expected["pillars"] == [0x00, 0x22, 0x44, 0x68]
    assert ctx.calc_chart((0x00, 0x22, 0x44, 0x68)) == expected
    assert ctx.calc_chart(p for p in [0x00, 0x22, 0x44, 0x68]) == expected


@pytest.mark.parametrize("pillars, error, text", [
    ([0, 0, 0], ValueError, "pillars has an invalid length"),
    ([0, 0, 0, 0, 0], ValueError, "pillars has an invalid length"),
    ([0, 0, 0, 256], TypeError, None),
    ([0, 0, 0, -1], TypeError, None),
    ([0, 0, 0, 1.0], TypeError, None),
    (b"\x00\x00\x00\x00", TypeError, None),
    ("abcd", TypeError, None),
    (None, TypeError, None),
    ([0, 0, 0, 0xFF], RuntimeError, "Bazi.calc_chart: invalid argument"),
    ([0x01, 0, 0, 0], RuntimeError, "Bazi.calc_chart: invalid argument"),
])
def test_calc_chart_errors(ctx, pillars, error, text):
    with pytest.raises(error) as info:
        ctx.calc_chart(pillars)
    if text is not None:
        assert str(info.value) == text


def test_life_stages_follow_the_context(pk):
    pillars = [0x00, 0x22, 0x48, 0x00]
    assert pk.NativeBaziContext().calc_chart(pillars)["life_stages"][2] == 6
    assert pk.NativeBaziContext(earth_palace_mode=1).calc_chart(pillars)["life_stages"][2] == 0


# tyme4py 1.5 (EightChar) computes the four extra pillars from arbitrary pillars; the comparison is exact.
def test_extras_against_tyme4py_over_every_combination(ctx):
    for year_stem in range(10):
        for month_branch in range(12):
            for hour_branch in range(12):
                chart = ctx.calc_chart([code(year_stem), code(month_branch), 0, code(hour_branch)])
                peer = EightChar(SixtyCycle.from_index(year_stem), SixtyCycle.from_index(month_branch),
                                 SixtyCycle.from_index(0), SixtyCycle.from_index(hour_branch))
                assert [index_of(p) for p in chart["extra"][:2]] == [
                    peer.get_own_sign().get_index(), peer.get_body_sign().get_index()], \
                    (year_stem, month_branch, hour_branch)
    for i in range(60):
        chart = ctx.calc_chart([0, code(i), code(i), 0])
        peer = EightChar(SixtyCycle.from_index(0), SixtyCycle.from_index(i), SixtyCycle.from_index(i),
                         SixtyCycle.from_index(0))
        assert index_of(chart["extra"][2]) == peer.get_fetal_origin().get_index(), i
        assert index_of(chart["extra"][3]) == peer.get_fetal_breath().get_index(), i


# tyme4py's hidden stems, ten stars, terrain (life stage, which puts earth stems with fire, as mode 0 does) and
# sounds (nayin); exact, over every day pillar against a spread of the other three pillars.
def test_whole_charts_against_tyme4py(ctx):
    for day in range(60):
        for shift in (0, 17, 41):
            indices = [(day + shift) % 60, (day * 7 + 5) % 60, day, (day + shift * 3 + 11) % 60]
            chart = ctx.calc_chart([code(i) for i in indices])
            day_stem = HeavenStem(day % 10)
            for p, i in enumerate(indices):
                branch = EarthBranch(i % 12)
                hidden = [h.get_heaven_stem().get_index() for h in branch.get_hide_heaven_stems()]
                assert chart["hidden_stem_count"][p] == len(hidden)
                assert chart["hidden_stems"][p] == hidden + [255] * (3 - len(hidden))
                assert chart["hidden_ten_gods"][p][:len(hidden)] == [
                    day_stem.get_ten_star(HeavenStem(s)).get_index() for s in hidden]
                assert chart["visible_ten_gods"][p] == day_stem.get_ten_star(HeavenStem(i % 10)).get_index()
                assert chart["life_stages"][p] == day_stem.get_terrain(branch).get_index()
                assert chart["nayin_ids"][p] == SixtyCycle.from_index(i).get_sound().get_index()


def _lunar_code(name):
    return LunarUtil.GAN[1:].index(name[0]) * 16 + LunarUtil.ZHI[1:].index(name[1])


# lunar-python 1.4 charts of real birth times (its own calendar gives the pillars); exact comparison of every
# attribute it reports per pillar.
def test_real_charts_against_lunar_python(ctx):
    start = datetime.datetime(1900, 1, 1, 0, 30)
    for k in range(300):
        t = start + datetime.timedelta(hours=k * 3907 + k % 5)
        peer = Solar.fromYmdHms(t.year, t.month, t.day, t.hour, t.minute, 0).getLunar().getEightChar()
        pillars = [_lunar_code(peer.getYear()), _lunar_code(peer.getMonth()), _lunar_code(peer.getDay()),
                   _lunar_code(peer.getTime())]
        chart = ctx.calc_chart(pillars)
        assert chart["extra"] == [_lunar_code(peer.getMingGong()), _lunar_code(peer.getShenGong()),
                                  _lunar_code(peer.getTaiYuan()), _lunar_code(peer.getTaiXi())], t
        for p, name in enumerate(["Year", "Month", "Day", "Time"]):
            hidden = [LunarUtil.GAN[1:].index(g) for g in getattr(peer, f"get{name}HideGan")()]
            count = chart["hidden_stem_count"][p]
            assert chart["hidden_stems"][p][:count] == hidden, (t, name)
            assert [TEN_GODS[g] for g in chart["hidden_ten_gods"][p][:count]] == \
                getattr(peer, f"get{name}ShiShenZhi")(), (t, name)
            if name != "Day":  # the peer names the day stem itself "日主"
                assert TEN_GODS[chart["visible_ten_gods"][p]] == getattr(peer, f"get{name}ShiShenGan")(), (t, name)
            assert LIFE_STAGES[chart["life_stages"][p]] == getattr(peer, f"get{name}DiShi")(), (t, name)
            assert Sound.NAMES[chart["nayin_ids"][p]] == getattr(peer, f"get{name}NaYin")(), (t, name)
