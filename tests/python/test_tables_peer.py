"""Pillar tables and period pillars against lunar-python, an independent calendar library (exact agreement: both
sides are integer table lookups, so any difference is a fault)."""
import random

import pytest

lunar_python = pytest.importorskip("lunar_python")
from lunar_python import Solar  # noqa: E402
from lunar_python.util import LunarUtil  # noqa: E402

STEMS = "甲乙丙丁戊己庚辛壬癸"
BRANCHES = "子丑寅卯辰巳午未申酉戌亥"
TEN_GODS = ["比肩", "劫财", "食神", "伤官", "偏财", "正财", "七杀", "正官", "偏印", "正印"]
LIFE_STAGES = ["长生", "沐浴", "冠带", "临官", "帝旺", "衰", "病", "死", "墓", "绝", "胎", "养"]
NAYIN_ELEMENTS = {"水": 0, "木": 1, "金": 2, "土": 3, "火": 4}
ALL_PILLARS = [(i % 10) * 16 + (i % 12) for i in range(60)]


def code_of(ganzhi):
    return STEMS.index(ganzhi[0]) * 16 + BRANCHES.index(ganzhi[1])


def peer_day_pillar(y, m, d):
    solar = Solar.fromYmd(y, m, d)
    try:
        return code_of(solar.getLunar().getDayInGanZhi())
    except Exception:
        # The peer's lunar calendar does not reach every ancient year; its Julian day still does, and the
        # sexagenary day is (JD + 0.5 + 49) mod 60.
        return ALL_PILLARS[int(solar.getJulianDay() + 0.5 + 49) % 60]


def peer_eight_char(y, m, d, hour):
    try:
        return Solar.fromYmdHms(y, m, d, hour, 30, 0).getLunar().getEightChar()
    except Exception:
        return None


def random_dates(count, seed=20261215):
    rng = random.Random(seed)
    for _ in range(count):
        yield rng.randint(-1000, 3000), rng.randint(1, 12), rng.randint(1, 28)


def test_day_pillars_of_random_civil_dates(ctx, vt):
    for y, m, d in random_dates(3000):
        hour = (y * 7 + d) % 24  # any time of day: the day changes at civil midnight
        assert ctx.calc_liuri(vt.CalendarDateTime(y, m, d, hour, 30, 0.0)) == peer_day_pillar(y, m, d), (y, m, d)


@pytest.mark.parametrize("y, m, d", [(1582, 10, 4), (1582, 10, 15), (2000, 1, 1), (1, 1, 1), (-1000, 3, 1),
                                     (2024, 2, 29), (1600, 2, 29), (1500, 2, 29), (3000, 12, 31)])
def test_day_pillars_at_calendar_edges(ctx, vt, y, m, d):
    assert ctx.calc_liuri(vt.CalendarDateTime(y, m, d, 0, 0, 0.0)) == peer_day_pillar(y, m, d)


def test_reform_days_are_consecutive(ctx, vt):
    before = ctx.calc_liuri(vt.CalendarDateTime(1582, 10, 4, 12, 0, 0.0))
    after = ctx.calc_liuri(vt.CalendarDateTime(1582, 10, 15, 0, 0, 0.0))
    index = lambda code: (6 * (code >> 4) - 5 * (code & 15)) % 60  # noqa: E731
    assert (index(after) - index(before)) % 60 == 1


def test_year_pillars(ctx):
    for y in range(-1000, 3001):
        # Mid-year the lunar year carries the civil year's number.
        expected = code_of(Solar.fromYmd(y, 7, 15).getLunar().getYearInGanZhi())
        assert ctx.calc_liunian(y) == expected, y


def test_month_and_hour_pillars_follow_the_peer_eight_char(ctx):
    compared = 0
    for y, m, d in random_dates(500, seed=7):
        hour = (y + m + d) % 23  # 23:00 onwards the peer's hour pillar already takes the next day's stem
        eight = peer_eight_char(y, m, d, hour)
        if eight is None:
            continue
        compared += 1
        year, month, day, time = (code_of(p) for p in (eight.getYear(), eight.getMonth(),
                                                       eight.getDay(), eight.getTime()))
        assert ctx.calc_liuyue(year, month & 15) == month, (y, m, d)
        assert ctx.calc_liushi(day, time & 15) == time, (y, m, d, hour)
    assert compared > 400


def test_hidden_stems_of_every_branch(ctx):
    for b, name in enumerate(BRANCHES):
        assert ctx.get_hidden_stems(b) == [STEMS.index(s) for s in LunarUtil.ZHI_HIDE_GAN[name]], name


def test_ten_gods_of_every_stem_pair(ctx):
    for d in range(10):
        for o in range(10):
            assert TEN_GODS[ctx.get_ten_god(d, o)] == LunarUtil.SHI_SHEN[STEMS[d] + STEMS[o]], (d, o)


def test_life_stages_mode_0_against_the_peer_eight_char(ctx):
    seen = set()
    for y, m, d in random_dates(1500, seed=11):
        eight = peer_eight_char(y, m, d, (d * 5) % 24)
        if eight is None:
            continue
        day_stem = STEMS.index(eight.getDay()[0])
        for pillar, stage in ((eight.getYear(), eight.getYearDiShi()), (eight.getMonth(), eight.getMonthDiShi()),
                              (eight.getDay(), eight.getDayDiShi()), (eight.getTime(), eight.getTimeDiShi())):
            branch = BRANCHES.index(pillar[1])
            seen.add((day_stem, branch))
            assert LIFE_STAGES[ctx.get_life_stage(day_stem, branch, 0)] == stage, (pillar, day_stem)
    assert len(seen) == 120  # every stem at every branch was compared


def test_kong_wang_of_every_pillar(ctx):
    for code in ALL_PILLARS:
        name = STEMS[code >> 4] + BRANCHES[code & 15]
        void = LunarUtil.getXunKong(name)
        assert sorted(ctx.get_kong_wang(code)) == [BRANCHES.index(void[0]), BRANCHES.index(void[1])], name
        kong = ctx.get_kong_wang(code)
        assert kong == sorted(kong, reverse=bool(code & 16)), name  # yang ascending, yin descending
