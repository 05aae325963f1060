"""The four pillars of examples/sample_chart.py (its four_pillars) and the yearly small luck counted from their hour
pillar, against tyme4py 1.5.0 (LunarSect2EightCharProvider) and lunar-python 1.4.8 (EightChar sect 2): both change
the day at civil midnight, as the module's calendar does, so a birth at 23:00-23:59 keeps the day pillar of its
date and its zi hour takes its stem from the next day. Exact agreement on every pillar, the direction of luck and
the small luck of ages 1-10; births are civil times at UTC+8.

Like the module's calendar, both read a date before 1582-10-15 in the Julian calendar (tyme4py's JulianDay and
lunar-python's Solar switch calendars there; 1582-10-04 is followed by 1582-10-15), so the same date is the same
day for all three. tyme4py's and lunar-python's charts take years 1 to 9999; the example's times at -2000 are held
against tyme4py's calendar and solar terms, which take any year.
"""
import importlib.util
import os
from dataclasses import replace

import pytest

import luck_peers as lp

_EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "sample_chart.py")
_spec = importlib.util.spec_from_file_location("sample_chart", _EXAMPLE)
sample_chart = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(sample_chart)

AGES = range(1, 11)

RANDOM_BIRTHS = lp.random_births(150, 25, 1900, 2099)

LATE_ZI_BIRTHS = [replace(b, hour=23) for b in lp.random_births(40, 26, 1900, 2099)] + [
    lp.Birth(1956, 5, 10, 23, 14, 3, 1), lp.Birth(1965, 4, 12, 23, 50, 21, 0), lp.Birth(2068, 8, 25, 23, 4, 32, 1),
    # The ends of the late zi hour and the seconds beside them.
    lp.Birth(1990, 5, 15, 22, 59, 59, 1), lp.Birth(1990, 5, 15, 23, 0, 0, 0), lp.Birth(1990, 5, 15, 23, 59, 59, 1),
    lp.Birth(1990, 5, 16, 0, 0, 0, 0),
    # The next civil day in another month or year.
    lp.Birth(1900, 2, 28, 23, 30, 0, 1), lp.Birth(2000, 2, 28, 23, 30, 0, 0), lp.Birth(2000, 2, 29, 23, 30, 0, 1),
    lp.Birth(1999, 12, 31, 23, 30, 0, 0), lp.Birth(2099, 12, 31, 23, 59, 59, 1),
]

# A month whose jie falls before its 15th, one of each of the twelve across the span, and three whose jie falls at
# 23:xx: li chun 1914-02-04 23:29, xiao han 1916-01-06 23:27, da xue 1921-12-07 23:11.
JIE_MONTHS = [(1903 + 16 * k, k + 1) for k in range(12)] + [(1914, 2), (1916, 1), (1921, 12)]
JIE_SHIFTS = (-50, -30, 30, 50)  # seconds from our jie instant


def births_near_a_jie(ctx, vt):
    """Births 30 and 50 s either side of our jie instants. The peers' jie instants (ShouXing algorithms) are within
    10 s of ours (test_luck_peers), so each of these births lies on the same side of the jie for all three; births
    closer to a jie than that difference may legitimately fall in different months, and none is taken."""
    probe = ctx.calc_chart([0x00, 0x00, 0x00, 0x00])
    births = []
    for year, month in JIE_MONTHS:
        siling = ctx.calc_renyuan_siling(lp.ut_split_date(vt, year, month, 15, 12, 0, 0), probe, 0, 0)["value"]
        jie = siling["previous_jie_jd_ut"]
        civil = round((jie.day + 0.5) * lp.SECONDS_PER_DAY + jie.fraction * lp.SECONDS_PER_DAY) + 8 * 3600
        for i, shift in enumerate(JIE_SHIFTS):
            jdn, s = divmod(civil + shift, lp.SECONDS_PER_DAY)
            births.append(lp.Birth(*lp.gregorian(jdn), s // 3600, s // 60 % 60, s % 60, i % 2))
    return births


# Births where the Julian calendar, read before 1582-10-15, and the proleptic Gregorian one differ by days: 2 in 500,
# 7 in 1200, 10 on 1582-10-04 (whose late zi hour takes the next day, 1582-10-15); before li chun in 1000, and after
# a xiao han that fell on 1581-12-26; and the other end of the span.
REFORM_BIRTHS = [
    lp.Birth(500, 3, 1, 12, 0, 0, 1), lp.Birth(1200, 6, 1, 8, 0, 0, 1), lp.Birth(1582, 10, 4, 12, 0, 0, 0),
    lp.Birth(1582, 10, 4, 23, 30, 0, 1), lp.Birth(1582, 10, 15, 0, 30, 0, 0), lp.Birth(1000, 1, 20, 6, 0, 0, 1),
    lp.Birth(1581, 12, 28, 12, 0, 0, 1), lp.Birth(2999, 12, 20, 12, 0, 0, 1),
]

BIRTHS = {
    "random": lambda ctx, vt: RANDOM_BIRTHS,
    "across the reform": lambda ctx, vt: REFORM_BIRTHS,
    "late zi hour": lambda ctx, vt: LATE_ZI_BIRTHS,
    "near a jie": births_near_a_jie,
}


def our_chart(ctx, vt, b):
    civil = vt.CalendarDateTime(b.year, b.month, b.day, b.hour, b.minute, float(b.second))
    pillars = sample_chart.four_pillars(ctx, civil)
    chart = ctx.calc_chart(pillars)
    instant = sample_chart.ut_instant(civil)
    direction = ctx.calc_qiyun(instant, civil, chart, b.gender)["value"]["direction"]
    xiaoyun = ctx.fill_xiaoyun(chart, direction, AGES[0], len(AGES))
    return lp.PeerChart(pillars=pillars, forward=direction == 1,
                        xiaoyun=[(item["age"], item["ganzhi"]) for item in xiaoyun])


def names(chart):
    return " ".join(sample_chart.name(code) for code in chart.pillars)


@pytest.mark.parametrize("group", BIRTHS)
def test_sample_chart_pillars_and_small_luck_against_tyme4py_and_lunar_python(pk, vt, group):
    ctx = pk.NativeBaziContext()
    births = BIRTHS[group](ctx, vt)
    differing = {"tyme4py": [], "lunar-python": []}
    for b in births:
        ours = our_chart(ctx, vt, b)
        for peer, theirs in (("tyme4py", lp.tyme_chart(b, AGES)), ("lunar-python", lp.lunar_chart(b, AGES))):
            if theirs != ours:
                differing[peer].append(f"{b}: ours {names(ours)}, {peer} {names(theirs)}")
    assert differing == {"tyme4py": [], "lunar-python": []}, (
        f"of {len(births)} births {len(differing['tyme4py'])} differ from tyme4py and "
        f"{len(differing['lunar-python'])} from lunar-python, e.g. "
        f"{(differing['tyme4py'] + differing['lunar-python'])[:3]}")


# The example's printed times, -2000 to 2999, in tyme4py's calendar (JulianDay, Julian before 1582-10-15, any year)
# and against tyme4py's solar terms (ShouXing, any year). Its jie instants differ from the module's by at most 183 s
# across these births (its delta T is not the module's); 600 s leaves room for that and still fails a time read in
# another calendar, which lies at least a day away.
CALENDAR_BIRTHS = [lp.Birth(-2000, 6, 1, 12, 0, 0, 1)] + REFORM_BIRTHS
JIE_TOLERANCE_DAYS = 600 / lp.SECONDS_PER_DAY


def tyme_jd(year, month, day, hour, minute, second):
    """tyme4py's Julian date of a civil time, as UT when the time is civil at UTC+8."""
    from tyme4py.jd import JulianDay
    return JulianDay.from_ymd_hms(year, month, day, hour, minute, second).get_day() - 8 / 24


def tyme_jie_around(jd, year):
    """tyme4py's jie before and after a Julian date (UT): (name, UT Julian date) each."""
    from tyme4py.solar import SolarTerm
    terms = sorted((SolarTerm(y, i).get_julian_day().get_day() - 8 / 24, SolarTerm(y, i).get_name())
                   for y in (year - 1, year, year + 1) for i in range(1, 24, 2))
    before = max(t for t in terms if t[0] <= jd)
    after = min(t for t in terms if t[0] > jd)
    return [(name, t) for t, name in (before, after)]


def printed_jie(line):
    """The name and UT Julian date of a printed jie line, "...: NAME YYYY-MM-DD hh:mm:ss", read by tyme4py."""
    name, date, time = line.split(": ", 1)[1].split()
    sign = -1 if date.startswith("-") else 1
    year, month, day = date.lstrip("-").split("-")
    return name, tyme_jd(sign * int(year), int(month), int(day), *(int(x) for x in time.split(":")))


@pytest.mark.parametrize("b", CALENDAR_BIRTHS, ids=str)
def test_sample_chart_times_in_tyme4py_calendar(pk, vt, b):
    ctx = pk.NativeBaziContext()
    civil = vt.CalendarDateTime(b.year, b.month, b.day, b.hour, b.minute, float(b.second))
    instant = sample_chart.ut_instant(civil)
    jd = tyme_jd(b.year, b.month, b.day, b.hour, b.minute, b.second)
    assert lp.days_of(instant) == pytest.approx(jd, abs=1e-7)  # 9 ms, well above the rounding of either
    lines = sample_chart.chart_lines(ctx, civil, b.gender)
    assert lines[5].startswith("Previous jie: ") and lines[6].startswith("Next jie: ")
    for ours, theirs in zip((printed_jie(lines[5]), printed_jie(lines[6])), tyme_jie_around(jd, b.year)):
        assert ours[0] == theirs[0]
        assert ours[1] == pytest.approx(theirs[1], abs=JIE_TOLERANCE_DAYS), lines[5:7]
