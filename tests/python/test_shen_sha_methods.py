"""collect_target_shen_sha: the gender rule, its errors, and the day-pillar stars against tyme4py."""
import pytest
from tyme4py.culture import God
from tyme4py.sixtycycle import SixtyCycle

CAST_ERROR = ("Unable to cast Python instance of type {} to C++ type '?' "
              "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)")
DAY = 2


def code(index):
    return (index % 10) * 16 + index % 12


def test_gender_selects_the_entry(ctx):
    chart = ctx.calc_chart([0x22, 0x22, 0x00, 0x3B])
    plain = ctx.collect_target_shen_sha(chart, 0x0A, 0)
    assert len(plain) == 2 and all(isinstance(w, int) for w in plain)
    assert ctx.collect_target_shen_sha(chart, 0x0A, 0, None) == plain
    male = ctx.collect_target_shen_sha(chart=chart, target=0x0A, target_kind=0, gender=1)
    assert ctx.collect_target_shen_sha(chart, 0x0A, 0, True) == male
    female = ctx.collect_target_shen_sha(chart, 0x0A, 0, 0)
    assert ctx.collect_target_shen_sha(chart, 0x0A, 0, False) == female
    assert male[0] >> 45 & 1 and not female[0] >> 45 & 1  # a rule for men of a fire-nayin year
    assert not plain[0] >> 45 & 1


def test_hour_pillar_read_only_with_gender(ctx):
    chart = ctx.calc_chart([0x00, 0x22, 0x00, 0x00])
    chart["pillars"] = [0x00, 0x22, 0x00, 0xFF]
    assert ctx.collect_target_shen_sha(chart, 0x11, 0)[0] & 1  # noble star of stem 0 on branch 1
    with pytest.raises(RuntimeError, match="^Bazi.collect_target_shen_sha count: invalid argument$"):
        ctx.collect_target_shen_sha(chart, 0x11, 0, 0)


@pytest.mark.parametrize("target, kind, gender", [
    (0x11, 13, None), (0x11, -1, None), (0x01, 0, None), (0x11, 0, 2), (0x11, 0, -1), (0x11, 0, 2 ** 31 - 1),
])
def test_core_refusals(ctx, target, kind, gender):
    chart = ctx.calc_chart([0x00, 0x22, 0x00, 0x00])
    with pytest.raises(RuntimeError) as info:
        ctx.collect_target_shen_sha(chart, target, kind, gender)
    assert str(info.value) == "Bazi.collect_target_shen_sha count: invalid argument"


@pytest.mark.parametrize("gender, type_name", [
    (1.5, "<class 'float'>"), (1.0, "<class 'float'>"), ("1", "<class 'str'>"), (2 ** 31, "<class 'int'>"),
    (-2 ** 31 - 1, "<class 'int'>"), ([1], "<class 'list'>"),
])
def test_gender_that_does_not_convert(ctx, gender, type_name):
    chart = ctx.calc_chart([0x00, 0x22, 0x00, 0x00])
    with pytest.raises(RuntimeError) as info:
        ctx.collect_target_shen_sha(chart, 0x11, 0, gender)
    assert str(info.value) == CAST_ERROR.format(type_name)


def test_argument_conversion(ctx):
    chart = ctx.calc_chart([0x00, 0x22, 0x00, 0x00])
    for args in ((chart, 256, 0), (chart, -1, 0), (chart, 0x11, 2 ** 31), (chart, 0x11, 0.0), ([1, 2], 0x11, 0)):
        with pytest.raises(TypeError):
            ctx.collect_target_shen_sha(*args)
    with pytest.raises(TypeError):
        ctx.collect_target_shen_sha(chart, 0x11)


# tyme4py 1.5 lists the almanac's day gods of a month branch and a day pillar (God.get_day_gods). Six of its gods
# are shen sha bits of a day target: 天赦 (26), 四废 (43), 月德 (56), 月德合 (17), 天德 (55), 天德合 (32). Its table
# was edited by hand (its own note says so), and it leaves out 天德 and 天德合 in the months whose virtue is a branch
# (子, 卯, 午, 酉); the remaining differences are listed one by one as (month branch, day pillar name).
PEER_DAY_GODS = [
    (26, "天赦", False, set()),
    (43, "四废", False, set()),
    (56, "月德", False, {(1, "丙寅"), (6, "戊午"), (10, "庚戌"), (11, "乙亥"), (11, "己酉")}),
    (17, "月德合", False, {(11, "己酉")}),
    (55, "天德", True, {(4, "壬寅"), (8, "壬午"), (11, "己卯")}),
    (32, "天德合", True, set()),
]


@pytest.mark.parametrize("bit, name, stem_months_only, peer_edits", PEER_DAY_GODS)
def test_day_stars_against_tyme4py(ctx, bit, name, stem_months_only, peer_edits):
    differences = set()
    for month_branch in range(12):
        if stem_months_only and month_branch % 3 == 0:
            continue
        for day in range(60):
            chart = ctx.calc_chart([0x00, code(month_branch), code(day), 0x00])
            words = ctx.collect_target_shen_sha(chart, code(day), DAY)
            peer = {g.get_name() for g in God.get_day_gods(SixtyCycle.from_index(month_branch),
                                                            SixtyCycle.from_index(day))}
            if bool(words[0] >> bit & 1) != (name in peer):
                differences.add((month_branch, SixtyCycle.from_index(day).get_name()))
    assert differences == peer_edits
