"""Per-call cost of the start of luck and the commanding stem from Python, with the built-in theories, beside
tyme4py (its child limit) and lunar-python (Yun, sect 2) on the same births: 200 random instants 1900-2100 at UTC+8.

Run: PYTHONPATH=build/python:tests/python .venv/bin/python bench/luck_methods_bench.py
(the samples behind each call: build/solar_terms_bench)
"""
import statistics
import time

import _velmor_time as vt
import _pillarkit
from lunar_python import Solar
from tyme4py.eightchar import ChildLimit
from tyme4py.enums import Gender
from tyme4py.solar import SolarTime

import luck_peers as lp


def per_call_us(fn, items, rounds=3):
    """Median over the items of the best of `rounds` timings of one call."""
    best = [float("inf")] * len(items)
    for _ in range(rounds):
        for i, item in enumerate(items):
            start = time.perf_counter()
            fn(item)
            best[i] = min(best[i], time.perf_counter() - start)
    return statistics.median(best) * 1e6, statistics.mean(best) * 1e6


def main():
    ctx = _pillarkit.NativeBaziContext()
    births = lp.random_births(200, 2025)
    rows = []
    for b in births:
        t = lp.ut_split_date(vt, b.year, b.month, b.day, b.hour, b.minute, b.second)
        civil = vt.CalendarDateTime(b.year, b.month, b.day, b.hour, b.minute, float(b.second))
        chart = ctx.calc_chart(lp.tyme_luck(b).pillars)
        rows.append((b, t, civil, chart))
    qiyun = per_call_us(lambda r: ctx.calc_qiyun(r[1], r[2], r[3], r[0].gender), rows)
    siling = per_call_us(lambda r: ctx.calc_renyuan_siling(r[1], r[3], 1, 1), rows)
    dayun_rows = [(r, ctx.calc_qiyun(r[1], r[2], r[3], r[0].gender)["value"]) for r in rows]
    dayun = per_call_us(lambda d: ctx.fill_dayun(d[0][2], d[0][3], d[1], 8), dayun_rows)

    def tyme_limit(r):
        b = r[0]
        return ChildLimit(SolarTime.from_ymd_hms(b.year, b.month, b.day, b.hour, b.minute, b.second),
                          Gender.MAN if b.gender == 1 else Gender.WOMAN)

    def lunar_yun(r):
        b = r[0]
        return Solar.fromYmdHms(b.year, b.month, b.day, b.hour, b.minute, b.second).getLunar().getEightChar().getYun(
            b.gender, 2)

    tyme = per_call_us(tyme_limit, rows)
    lunar = per_call_us(lunar_yun, rows)
    print(f"{len(rows)} births, built-in theories; microseconds per call (median / mean of each birth's best of 3)")
    for label, (median, mean) in [("calc_qiyun", qiyun), ("calc_renyuan_siling", siling),
                                  ("fill_dayun (8 pillars)", dayun), ("tyme4py ChildLimit", tyme),
                                  ("lunar-python getYun(sect 2)", lunar)]:
        print(f"  {label:30s} {median:9.1f} {mean:9.1f}")


if __name__ == "__main__":
    main()
