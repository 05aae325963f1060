"""Luck-cycle methods: xiaoyun, dayun from a qiyun dict, the siling segments, their dicts and error texts."""
import math

import pytest

QIYUN_KEYS = ["direction", "time_model", "reference_jie_index", "jie_interval_days", "start_age_years",
              "offset_years", "offset_months", "offset_days", "offset_hours", "offset_minutes", "offset_seconds",
              "reference_jie_jd_ut", "start_jd_ut", "start_civil_time"]
DAYUN_KEYS = ["index", "ganzhi", "start_virtual_age", "end_virtual_age", "start_jd_ut", "end_jd_ut",
              "start_civil_time", "end_civil_time"]
SEGMENT_KEYS = ["stem_id", "origin_kind", "segment_index", "start_day", "end_day"]


@pytest.fixture()
def chart(ctx):
    # 1990-05-15 14:30: geng-wu year, xin-si month, geng-chen day, gui-wei hour.
    return ctx.calc_chart([0x66, 0x75, 0x64, 0x97])


def qiyun_dict(vt, direction=1, time_model=0, start=(2003, 5, 1, 6, 0, 0.0)):
    """A qiyun value dict as calc_qiyun writes it, for a start of luck at a given civil time (UT frame)."""
    civil = vt.CalendarDateTime(*start)
    return {
        "direction": direction, "time_model": time_model, "reference_jie_index": 9, "jie_interval_days": 7.5,
        "start_age_years": 2.5, "offset_years": 2, "offset_months": 6, "offset_days": 0, "offset_hours": 0,
        "offset_minutes": 0, "offset_seconds": 0.0, "reference_jie_jd_ut": vt.SplitJulianDate(2448020, 0.25),
        "start_jd_ut": vt.SplitJulianDate(*jd_of(start)), "start_civil_time": civil,
    }


def jd_of(civil):
    """Split Julian date of a Gregorian civil time."""
    y, m, d, hh, mm, ss = civil
    a = (14 - m) // 12
    yy, mo = y + 4800 - a, m + 12 * a - 3
    jdn = d + (153 * mo + 2) // 5 + 365 * yy + yy // 4 - yy // 100 + yy // 400 - 32045
    fraction = (hh - 12) / 24 + mm / 1440 + ss / 86400
    if fraction < 0:
        return jdn - 1, fraction + 1
    return jdn, fraction


def test_xiaoyun_steps_the_hour_pillar(ctx, chart):
    assert ctx.calc_xiaoyun(chart, 1, 1) == 0x08
    assert ctx.calc_xiaoyun(chart, -1, 1) == 0x86
    items = ctx.fill_xiaoyun(chart, -1, 1, 3)
    assert [list(item) for item in items] == [["age", "ganzhi"]] * 3
    assert items == [{"age": 1, "ganzhi": 0x86}, {"age": 2, "ganzhi": 0x75}, {"age": 3, "ganzhi": 0x64}]
    assert ctx.fill_xiaoyun(chart, 1, 1, 0) == []


@pytest.mark.parametrize("call, text", [
    (lambda c, ch: c.calc_xiaoyun(ch, 0, 1), "Bazi.calc_xiaoyun: invalid argument"),
    (lambda c, ch: c.calc_xiaoyun(ch, 1, 0), "Bazi.calc_xiaoyun: invalid argument"),
    (lambda c, ch: c.fill_xiaoyun(ch, 1, 0, 0), "Bazi.fill_xiaoyun: invalid argument"),
    (lambda c, ch: c.fill_xiaoyun(ch, 1, 2147483647, 2), "Bazi.fill_xiaoyun: invalid argument"),
    (lambda c, ch: c.fill_xiaoyun(ch, 1, 1, 2 ** 31), "Bazi.fill_xiaoyun: invalid argument"),
    (lambda c, ch: c.fill_xiaoyun(ch, 1, 1, 2 ** 63), "Bazi.fill_xiaoyun: invalid argument"),
    (lambda c, ch: c.get_renyuan_siling_segments(0, 2), "Bazi.get_renyuan_siling_segments count: invalid argument"),
    (lambda c, ch: c.get_renyuan_siling_segments(12, 0),
     "Bazi.get_renyuan_siling_segments count: invalid argument"),
])
def test_error_texts(ctx, chart, call, text):
    with pytest.raises(RuntimeError) as err:
        call(ctx, chart)
    assert str(err.value) == text


def test_xiaoyun_of_an_unset_hour_pillar(ctx, chart):
    chart["pillars"][3] = 255
    with pytest.raises(RuntimeError, match="^Bazi.fill_xiaoyun: invalid argument$"):
        ctx.fill_xiaoyun(chart, 1, 1, 2)


def test_siling_segments(ctx):
    segments = ctx.get_renyuan_siling_segments(6, 1)
    assert [list(s) for s in segments] == [SEGMENT_KEYS] * 3
    assert segments == [
        {"stem_id": 2, "origin_kind": 0, "segment_index": 0, "start_day": 0.0, "end_day": 10.0},
        {"stem_id": 5, "origin_kind": 0, "segment_index": 1, "start_day": 10.0, "end_day": 19.0},
        {"stem_id": 3, "origin_kind": 0, "segment_index": 2, "start_day": 19.0, "end_day": 30.0},
    ]
    assert [(s["stem_id"], s["origin_kind"]) for s in ctx.get_renyuan_siling_segments(2, 0)] == [(4, 1), (2, 0),
                                                                                                 (0, 0)]
    assert len(ctx.get_renyuan_siling_segments(0, 0)) == 2


def test_dayun_from_a_qiyun_dict(ctx, vt, chart):
    qiyun = qiyun_dict(vt)
    before = dict(qiyun)
    items = ctx.fill_dayun(vt.CalendarDateTime(1990, 5, 15, 6, 30, 0.0), chart, qiyun, 8)
    assert qiyun == before
    assert [list(item) for item in items] == [DAYUN_KEYS] * 8
    assert [item["index"] for item in items] == list(range(1, 9))
    # Forward from the xin-si month pillar: ren-wu, gui-wei, ...
    assert [item["ganzhi"] for item in items[:3]] == [0x86, 0x97, 0x08]
    assert items[0]["start_civil_time"] == qiyun["start_civil_time"]
    assert items[0]["start_jd_ut"] == qiyun["start_jd_ut"]
    assert items[0]["end_civil_time"] == items[1]["start_civil_time"]
    assert (items[0]["start_virtual_age"], items[0]["end_virtual_age"]) == (14, 23)
    assert items[7]["start_virtual_age"] == 84
    end = items[0]["end_jd_ut"]
    start = items[0]["start_jd_ut"]
    assert (end.day - start.day) + (end.fraction - start.fraction) == pytest.approx(3653.0, abs=1e-8)


def test_dayun_boundary_model_counts_fixed_years(pk, vt, chart):
    ctx = pk.NativeBaziContext(dayun_boundary_model=1)
    items = ctx.fill_dayun(vt.CalendarDateTime(1990, 5, 15, 6, 30, 0.0), chart, qiyun_dict(vt), 2)
    end, start = items[0]["end_jd_ut"], items[0]["start_jd_ut"]
    assert (end.day - start.day) + (end.fraction - start.fraction) == pytest.approx(3652.5, abs=1e-8)


def test_dayun_reads_the_qiyun_dict_key_by_key(ctx, vt, chart):
    birth = vt.CalendarDateTime(1990, 5, 15, 6, 30, 0.0)
    qiyun = qiyun_dict(vt)
    qiyun["jie_interval_days"] = 3
    qiyun["unknown"] = object()
    assert len(ctx.fill_dayun(birth, chart, qiyun, 1)) == 1
    assert ctx.fill_dayun(birth, chart, qiyun, 0) == []

    missing = qiyun_dict(vt)
    del missing["offset_seconds"]
    with pytest.raises(KeyError, match="offset_seconds"):
        ctx.fill_dayun(birth, chart, missing, 1)
    for key, value in [("offset_days", 1.0), ("direction", 2 ** 31), ("reference_jie_index", 256),
                       ("jie_interval_days", "3"), ("start_jd_ut", (2451545, 0.0))]:
        bad = qiyun_dict(vt)
        bad[key] = value
        with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
            ctx.fill_dayun(birth, chart, bad, 1)
    # The first failing key decides: offset_days comes before the dates.
    both = qiyun_dict(vt)
    both["offset_days"] = 1.0
    del both["start_civil_time"]
    with pytest.raises(RuntimeError):
        ctx.fill_dayun(birth, chart, both, 1)
    none_date = qiyun_dict(vt)
    none_date["start_civil_time"] = None
    with pytest.raises(TypeError):
        ctx.fill_dayun(birth, chart, none_date, 1)


@pytest.mark.parametrize("change, text", [
    ({"time_model": 1}, "Bazi.fill_dayun: invalid argument"),
    ({"direction": 0}, "Bazi.fill_dayun: invalid argument"),
])
def test_dayun_refusals(ctx, vt, chart, change, text):
    qiyun = qiyun_dict(vt)
    qiyun.update(change)
    with pytest.raises(RuntimeError) as err:
        ctx.fill_dayun(vt.CalendarDateTime(1990, 5, 15, 6, 30, 0.0), chart, qiyun, 2)
    assert str(err.value) == text


def test_dayun_refuses_an_unset_start(ctx, vt, chart):
    qiyun = qiyun_dict(vt)
    qiyun["start_jd_ut"] = vt.SplitJulianDate(0, math.nan)
    with pytest.raises(RuntimeError, match="^Bazi.fill_dayun: invalid argument$"):
        ctx.fill_dayun(vt.CalendarDateTime(1990, 5, 15, 6, 30, 0.0), chart, qiyun, 2)
    with pytest.raises(RuntimeError, match="^Bazi.fill_dayun: invalid argument$"):
        ctx.fill_dayun(vt.CalendarDateTime(1990, 5, 15, 6, 30, math.nan), chart, qiyun_dict(vt), 2)


def test_dayun_count_too_large_to_allocate(ctx, vt, chart):
    with pytest.raises(MemoryError):
        ctx.fill_dayun(vt.CalendarDateTime(1990, 5, 15, 6, 30, 0.0), chart, qiyun_dict(vt), 2 ** 44)
    with pytest.raises(ValueError):
        ctx.fill_dayun(vt.CalendarDateTime(1990, 5, 15, 6, 30, 0.0), chart, qiyun_dict(vt), 2 ** 63)
