"""Per-call cost of the pillar and table methods from Python, beside lunar-python computing the same quantities.

Run: PYTHONPATH=build/python .venv/bin/python bench/python_methods_bench.py
"""
import timeit

import _velmor_time
import _pillarkit
from lunar_python import Solar
from lunar_python.util import LunarUtil

ctx = _pillarkit.NativeBaziContext()
date = _velmor_time.CalendarDateTime(1990, 5, 15, 14, 30, 0.0)

CASES = [
    ("get_kong_wang", lambda: ctx.get_kong_wang(0x64), lambda: LunarUtil.getXunKong("庚辰")),
    ("get_ten_god", lambda: ctx.get_ten_god(6, 9), lambda: LunarUtil.SHI_SHEN["庚癸"]),
    ("get_hidden_stems", lambda: ctx.get_hidden_stems(4), lambda: LunarUtil.ZHI_HIDE_GAN["辰"]),
    ("get_life_stage", lambda: ctx.get_life_stage(6, 4, 0), None),
    ("calc_liunian", lambda: ctx.calc_liunian(1990), lambda: Solar.fromYmd(1990, 7, 1).getLunar().getYearInGanZhi()),
    ("calc_liuyue", lambda: ctx.calc_liuyue(0x66, 5), None),
    ("calc_liuri", lambda: ctx.calc_liuri(date), lambda: Solar.fromYmd(1990, 5, 15).getLunar().getDayInGanZhi()),
    ("calc_liushi", lambda: ctx.calc_liushi(0x64, 7), None),
    ("four pillars (peer eight char)", None,
     lambda: Solar.fromYmdHms(1990, 5, 15, 14, 30, 0).getLunar().getEightChar().getTime()),
]


def per_call(fn, seconds=0.3):
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    best = min(timer.repeat(repeat=5, number=number))
    return best / number * 1e9


def main():
    print(f"{'method':34s} {'_pillarkit ns':>14s} {'lunar-python ns':>16s}")
    for name, ours, peer in CASES:
        a = f"{per_call(ours):14.0f}" if ours else f"{'-':>14s}"
        b = f"{per_call(peer):16.0f}" if peer else f"{'-':>16s}"
        print(f"{name:34s} {a} {b}")


if __name__ == "__main__":
    main()
