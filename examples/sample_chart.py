"""Prints the four pillars and the chart of a sample birth with _pillarkit.

Birth: 1990-05-15 14:30 civil time at UTC+8. The year's Li Chun (early February) and the month's Li Xia (May 6) are
both behind the birth, so the BaZi year is 1990 and the month branch is si (5).
"""
import _velmor_time  # registers SplitJulianDate and CalendarDateTime; import it before _pillarkit
import _pillarkit

STEMS = "甲乙丙丁戊己庚辛壬癸"
BRANCHES = "子丑寅卯辰巳午未申酉戌亥"
TEN_GODS = ["比肩", "劫财", "食神", "伤官", "偏财", "正财", "七杀", "正官", "偏印", "正印"]


def name(code):
    return STEMS[code >> 4] + BRANCHES[code & 15] if code != 255 else "--"


def main():
    ctx = _pillarkit.NativeBaziContext()
    birth = _velmor_time.CalendarDateTime(1990, 5, 15, 14, 30, 0.0)
    month_branch = 5
    hour_branch = ((birth.hour + 1) // 2) % 12

    year = ctx.calc_liunian(birth.year)
    month = ctx.calc_liuyue(year, month_branch)
    day = ctx.calc_liuri(birth)
    hour = ctx.calc_liushi(day, hour_branch)
    pillars = [year, month, day, hour]

    print("Birth:", birth)
    print("Pillars:  ", "  ".join(f"{label} {name(p)} (0x{p:02X})"
                                  for label, p in zip(("year", "month", "day", "hour"), pillars)))
    day_stem = day >> 4
    print("Ten gods: ", "  ".join(TEN_GODS[ctx.get_ten_god(day_stem, p >> 4)] for p in pillars))
    print("Hidden:   ", "  ".join("".join(STEMS[s] for s in ctx.get_hidden_stems(p & 15)) for p in pillars))
    print("Kong wang:", "".join(BRANCHES[b] for b in ctx.get_kong_wang(day)))

    chart = ctx.calc_chart(pillars)
    print("Chart:")
    for key, value in chart.items():
        print(f"  {key}: {value}")
    print("Relations:")
    for r in ctx.collect_chart_relations(chart):
        print(f"  kind {r['kind']:2d}  positions 0x{r['pillar_mask']:02X}  element {r['combined_element_id']}")
    words = ctx.collect_target_shen_sha(chart, day, 2)  # the day pillar as a day target, no gender
    print("Day shen sha:", [f"0x{w:016X}" for w in words])


if __name__ == "__main__":
    main()
