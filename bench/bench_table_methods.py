"""Per-call cost of calc_chart, collect_chart_relations and collect_target_shen_sha from Python, beside tyme4py
building the same chart content (four extras, hidden stems, ten gods, life stages, nayin) for the same pillars.

Run after a build:  PYTHONPATH=build/python .venv/bin/python bench/bench_table_methods.py
"""
import timeit

import _velmor_time  # noqa: F401  registers the date classes before _pillarkit
import _pillarkit
from tyme4py.culture import God
from tyme4py.eightchar import EightChar
from tyme4py.sixtycycle import SixtyCycle

PILLAR_SETS = [[0, 11, 22, 33], [5, 17, 44, 59], [40, 2, 27, 13], [58, 31, 9, 50]]


def code(index):
    return (index % 10) * 16 + index % 12


def peer_chart(indices):
    cycles = [SixtyCycle.from_index(i) for i in indices]
    chart = EightChar(*cycles)
    day_stem = cycles[2].get_heaven_stem()
    attributes = []
    for cycle in cycles:
        branch = cycle.get_earth_branch()
        hidden = [h.get_heaven_stem() for h in branch.get_hide_heaven_stems()]
        attributes.append((day_stem.get_ten_star(cycle.get_heaven_stem()).get_index(),
                           [day_stem.get_ten_star(s).get_index() for s in hidden],
                           day_stem.get_terrain(branch).get_index(), cycle.get_sound().get_index()))
    return (chart.get_own_sign(), chart.get_body_sign(), chart.get_fetal_origin(), chart.get_fetal_breath(),
            attributes)


def per_call_us(function, calls):
    best = min(timeit.repeat(function, number=calls, repeat=5))
    return best / calls * 1e6


def main():
    ctx = _pillarkit.NativeBaziContext()
    pillars = [[code(i) for i in s] for s in PILLAR_SETS]
    charts = [ctx.calc_chart(p) for p in pillars]
    n = len(pillars)
    rows = [
        ("calc_chart", lambda: [ctx.calc_chart(p) for p in pillars], 5000),
        ("collect_chart_relations", lambda: [ctx.collect_chart_relations(c) for c in charts], 5000),
        ("collect_target_shen_sha (no gender)",
         lambda: [ctx.collect_target_shen_sha(c, c["pillars"][2], 2) for c in charts], 5000),
        ("collect_target_shen_sha (gender 1)",
         lambda: [ctx.collect_target_shen_sha(c, c["pillars"][2], 2, 1) for c in charts], 5000),
        ("tyme4py chart content", lambda: [peer_chart(s) for s in PILLAR_SETS], 500),
        ("tyme4py God.get_day_gods",
         lambda: [God.get_day_gods(SixtyCycle.from_index(s[1]), SixtyCycle.from_index(s[2])) for s in PILLAR_SETS],
         500),
    ]
    for name, function, rounds in rows:
        print(f"{name:40s} {per_call_us(function, rounds) / n:8.2f} us per call")


if __name__ == "__main__":
    main()
