"""Start of luck, ten-year pillars and the commanding stem of 300 random births 1900-2100 (UTC+8) against tyme4py
1.5.0 and lunar-python 1.4.8, each with its own solar terms.

The peers' jie instants (ShouXing algorithms, to a few seconds; delta T extrapolated beyond 2025) differ from ours
by under 10 s here (median under 1 s). One second of interval is two minutes of life (120 days per day), so each
comparison allows 120 x (jie difference + 1 s) of life: the peers count whole seconds (tyme4py) or minutes
(lunar-python) of interval. Births within that distance of a jie are compared separately below.
"""
import pytest
from tyme4py.eightchar import ChildLimit
from tyme4py.enums import Gender
from tyme4py.solar import SolarDay, SolarTime

import luck_peers as lp

BIRTHS = lp.random_births(300, 15)


@pytest.fixture(scope="module")
def computed(pk, vt):
    ctx = pk.NativeBaziContext()
    rows = []
    for b in BIRTHS:
        tyme = lp.tyme_luck(b)
        t = lp.ut_split_date(vt, b.year, b.month, b.day, b.hour, b.minute, b.second)
        civil = vt.CalendarDateTime(b.year, b.month, b.day, b.hour, b.minute, float(b.second))
        chart = ctx.calc_chart(tyme.pillars)  # the peer's pillars: the same direction of luck and month
        qiyun = ctx.calc_qiyun(t, civil, chart, b.gender)["value"]
        rows.append((b, tyme, lp.lunar_luck(b), qiyun, ctx.fill_dayun(civil, chart, qiyun, 8),
                     ctx.calc_renyuan_siling(t, chart, 1, 1)["value"]))
    return ctx, rows


def jie_difference(qiyun, tyme):
    return (lp.days_of(qiyun["reference_jie_jd_ut"]) - tyme.jie_ut) * lp.SECONDS_PER_DAY


def life_minutes(years, months, days, hours, minutes):
    return ((years * 360 + months * 30 + days) * 24 + hours) * 60 + minutes


def test_start_of_luck_against_tyme4py(computed):
    _, rows = computed
    jie = []
    for b, tyme, _, qiyun, _, _ in rows:
        assert (qiyun["direction"] == 1) == tyme.forward, b
        assert qiyun["reference_jie_index"] == tyme.jie_index, b
        d = jie_difference(qiyun, tyme)
        jie.append(abs(d))
        allowed = 120 * (abs(d) + 1)  # seconds of life
        start = lp.civil_seconds(qiyun["start_civil_time"]) - lp.civil_seconds(tyme.start)
        assert abs(start) <= allowed, (b, d, start)
        ours = life_minutes(qiyun["offset_years"], qiyun["offset_months"], qiyun["offset_days"],
                            qiyun["offset_hours"], qiyun["offset_minutes"])
        assert abs(ours - life_minutes(*tyme.offsets)) <= allowed / 60 + 1, (b, d)
    jie.sort()
    assert jie[-1] < 10.0
    assert jie[len(jie) // 2] < 1.5


def test_ten_year_pillars_against_tyme4py_and_lunar_python(computed):
    _, rows = computed
    for b, tyme, (_, lunar_dayun), qiyun, dayun, _ in rows:
        pillars = [item["ganzhi"] for item in dayun]
        assert pillars == [code for code, _ in tyme.dayun], b
        assert pillars == [code for code, _, _ in lunar_dayun], b
        # Virtual ages count civil years from the birth year: equal unless the two starts of luck straddle a new
        # year, which none of these births does.
        assert [item["start_virtual_age"] for item in dayun] == [age for _, age in tyme.dayun], b
        assert [item["start_civil_time"].year for item in dayun] == [year for _, year, _ in lunar_dayun], b
        assert [item["end_virtual_age"] - item["start_virtual_age"] for item in dayun] == [9] * 8


def test_start_of_luck_against_lunar_python(computed):
    """lunar-python counts whole minutes of interval (a minute is two hours of life) and keeps hours in steps of
    two."""
    _, rows = computed
    for b, tyme, (lunar, _), qiyun, _, _ in rows:
        ours_hours = 120 * qiyun["jie_interval_days"] * 24
        lunar_hours = (lunar[0] * 360 + lunar[1] * 30 + lunar[2]) * 24 + lunar[3]
        assert abs(ours_hours - lunar_hours) <= 4 + abs(jie_difference(qiyun, tyme)) / 30, b


def test_commanding_stem_against_tyme4py(computed):
    """tyme4py counts the civil days since the jie as time model 1 does, and its stems are those of table model 1,
    but its segments include their last day: its stem for day d is the table's stem for day d - 1 (day 0 is the
    first segment in both). Births on a jie day before the jie itself belong to the old month for this module and
    to the new one for tyme4py (which goes by the day), and are left out."""
    ctx, rows = computed
    compared = direct = 0
    for b, tyme, _, _, _, siling in rows:
        day = SolarDay(b.year, b.month, b.day)
        term = day.get_term()
        if term.is_qi():
            term = term.next(-1)
        if siling["previous_jie_index"] != term.get_index():
            continue
        compared += 1
        d = day.subtract(term.get_solar_day())
        assert siling["days_since_jie"] == d, b
        segments = ctx.get_renyuan_siling_segments(siling["month_branch_id"], 1)
        shifted = next((s["stem_id"] for s in segments if max(d - 1, 0) < s["end_day"]), segments[-1]["stem_id"])
        assert shifted == tyme.siling_stem, b
        direct += siling["stem_id"] == tyme.siling_stem
    assert compared >= 290
    assert direct >= compared * 0.9


def test_births_within_a_minute_of_a_jie(pk, vt):
    """Births from 20 s before to 20 s after our jie instant. Where both systems see the birth on the same side of
    the jie, they measure from the same jie and agree on the interval to the jie difference (plus tyme4py's whole
    seconds). Where the birth falls between the two systems' instants of the jie, each measures from a different
    jie, a month apart: that happens only within the jie difference of the jie."""
    ctx = pk.NativeBaziContext()
    chart = ctx.calc_chart([0x66, 0x75, 0x64, 0x97])  # geng-wu year: backward luck for gender 0
    for anchor in [(1990, 5, 10, 12, 0, 0), (1990, 6, 10, 12, 0, 0), (1990, 8, 12, 12, 0, 0)]:
        reference = ctx.calc_qiyun(lp.ut_split_date(vt, *anchor), vt.CalendarDateTime(*anchor[:5], 0.0), chart,
                                   0)["value"]
        jie_index, jie = reference["reference_jie_index"], reference["reference_jie_jd_ut"]
        tyme_jie = lp.tyme_luck(lp.Birth(*anchor, 0))
        assert tyme_jie.jie_index == jie_index
        difference = abs(lp.days_of(jie) - tyme_jie.jie_ut) * lp.SECONDS_PER_DAY
        local = lp.days_of(jie) + 1.0 / 3.0 + 0.5
        seconds = round((local - int(local)) * lp.SECONDS_PER_DAY)
        y, m, d = lp.gregorian(int(local))
        for shift in (-20, -5, -1, 0, 1, 5, 20):
            s = seconds + shift
            b = lp.Birth(y, m, d, s // 3600, s // 60 % 60, s % 60, 0)
            tyme = lp.tyme_luck(b)
            t = lp.ut_split_date(vt, b.year, b.month, b.day, b.hour, b.minute, b.second)
            civil = vt.CalendarDateTime(b.year, b.month, b.day, b.hour, b.minute, float(b.second))
            qiyun = ctx.calc_qiyun(t, civil, chart, 0)["value"]
            ours_after, tyme_after = qiyun["reference_jie_index"] == jie_index, tyme.jie_index == jie_index
            if ours_after == tyme_after:
                assert tyme.jie_index == qiyun["reference_jie_index"]
                interval = qiyun["jie_interval_days"] * lp.SECONDS_PER_DAY
                assert abs(interval - life_minutes(*tyme.offsets) / 2) <= abs(jie_difference(qiyun, tyme)) + 1, (
                    anchor, shift)
            else:
                assert abs(shift) <= difference + 1, (anchor, shift)
                assert {tyme.jie_index, qiyun["reference_jie_index"]} == {jie_index, (jie_index - 2) % 24}
