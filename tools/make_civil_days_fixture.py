#!/usr/bin/env python3
"""Writes tests/bazi/fixtures/historical_event_days.txt: days of solar terms and new moons from lunar-python 1.4.8.

Lines "kind x day": kind 1 solar term, 0 new moon; x the event index of the historical tables; day the civil day
number (Beijing time) that lunar-python's ShouXingUtil.calcQi / calcShuo gives for that event. Rows: the first and
last event of every linear piece, every corrected tail entry (a sign bit is read for each) and every 61st event.
The one new-moon table entry of lunar-python 1.4.8 that other copies give as 1807724.481520 is read that way, as in
tools/gen_civil_days_tables.py. Run with the project's virtualenv: .venv/bin/python tools/make_civil_days_fixture.py
"""
import importlib.util
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "tests" / "bazi" / "fixtures" / "historical_event_days.txt"


def load_generator():
    found = importlib.util.spec_from_file_location("gen", ROOT / "tools" / "gen_civil_days_tables.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def main():
    gen = load_generator()
    from lunar_python.util.ShouXingUtil import ShouXingUtil

    kb = list(ShouXingUtil._ShouXingUtil__SHUO_KB)
    kb[kb.index(1807665.420323)] = 1807724.481520
    ShouXingUtil._ShouXingUtil__SHUO_KB = tuple(kb)

    lines = [f"# lunar-python {gen.VERSION} ShouXingUtil.calcQi / calcShuo: kind x day"]
    tables = [
        (1, ShouXingUtil.calcQi, gen.solar_term_probe, gen.SOLAR_TERM_SEGMENTS, gen.SOLAR_TERM_TAIL,
         gen.SOLAR_TERM_OFFSETS),
        (0, ShouXingUtil.calcShuo, gen.new_moon_probe, gen.NEW_MOON_SEGMENTS, gen.NEW_MOON_TAIL, None),
    ]
    for kind, library_day, probe, segments, tail, offsets in tables:
        tail_first, tail_count, tail_base, tail_step = tail
        picked = set(range(0, tail_first + tail_count, 61))
        for first, count, _, _ in segments:
            picked.update((first, first + count - 1))
        picked.update((tail_first, tail_first + tail_count - 1))
        for x in range(tail_first, tail_first + tail_count):
            g = x - tail_first
            linear = (g * tail_step + tail_base + (offsets[g % 24] if offsets else 0) + gen.SCALE // 2) // gen.SCALE
            if library_day(probe(x) - gen.J2000) + gen.J2000 != linear:
                picked.add(x)
        for x in sorted(picked):
            lines.append(f"{kind} {x} {library_day(probe(x) - gen.J2000) + gen.J2000}")
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
