"""Prints the birth chart of a birth with _pillarkit: the four pillars with the month found from the solar terms, the
previous and next jie, the start of luck, the first eight ten-year luck pillars and the commanding stem.

    sample_chart.py [YYYY-MM-DD HH:MM[:SS]] [--woman]

The birth is a civil time at UTC+8 (the zone of the module's calendar), in the module's calendar: Julian before
1582-10-15, Gregorian from then, astronomical years (0 is 1 BC, -1 is 2 BC); without one, the sample birth
1990-05-15 14:30. The person is a man unless --woman is given.
"""
import re
import sys

import _velmor_time  # registers SplitJulianDate and CalendarDateTime; import it before _pillarkit
import _pillarkit

STEMS = "甲乙丙丁戊己庚辛壬癸"
BRANCHES = "子丑寅卯辰巳午未申酉戌亥"
TEN_GODS = ["比肩", "劫财", "食神", "伤官", "偏财", "正财", "七杀", "正官", "偏印", "正印"]
TERMS = ["冬至", "小寒", "大寒", "立春", "雨水", "惊蛰", "春分", "清明", "谷雨", "立夏", "小满", "芒种",
         "夏至", "小暑", "大暑", "立秋", "处暑", "白露", "秋分", "寒露", "霜降", "立冬", "小雪", "大雪"]
ZONE_HOURS = 8


def name(code):
    return STEMS[code >> 4] + BRANCHES[code & 15] if code != 255 else "--"


# The first day of the Gregorian calendar, 1582-10-15. The module's calendar, and this example's, read earlier dates
# in the Julian calendar: 1582-10-04 is the day before it, and 1582-10-05 to 1582-10-14 do not exist.
REFORM_DAY_NUMBER = 2299161


def julian_day_number(year, month, day):
    """The Julian day number (the Julian date of noon) of a civil date, in the module's calendar."""
    a = (14 - month) // 12
    y, m = year + 4800 - a, month + 12 * a - 3
    number = day + (153 * m + 2) // 5 + 365 * y + y // 4 - 32083
    if (year, month, day) >= (1582, 10, 15):
        number += y // 400 - y // 100 + 38
    return number


def civil_date(number):
    """The (year, month, day) of a Julian day number, in the module's calendar."""
    if number >= REFORM_DAY_NUMBER:
        a = number + 32044
        b = (4 * a + 3) // 146097
        c = a - 146097 * b // 4
    else:
        b, c = 0, number + 32082
    d = (4 * c + 3) // 1461
    e = c - 1461 * d // 4
    m = (5 * e + 2) // 153
    return 100 * b + d - 4800 + m // 10, m + 3 - 12 * (m // 10), e - (153 * m + 2) // 5 + 1


def ut_instant(c):
    """The UT SplitJulianDate of a civil time at UTC+8."""
    seconds = (julian_day_number(c.year, c.month, c.day) - 1) * 86400 + 43200 + c.hour * 3600 + c.minute * 60
    seconds += c.second - ZONE_HOURS * 3600
    return _velmor_time.SplitJulianDate(int(seconds // 86400), (seconds % 86400) / 86400)


def local_text(t):
    """A UT SplitJulianDate as civil time at UTC+8, to the second."""
    seconds = round((t.day + t.fraction + 0.5) * 86400) + ZONE_HOURS * 3600
    number, rest = divmod(seconds, 86400)
    year, month, day = civil_date(number)
    return f"{year_text(year)}-{month:02d}-{day:02d} {rest // 3600:02d}:{rest // 60 % 60:02d}:{rest % 60:02d}"


def year_text(year):
    """An astronomical year in at least four digits, its sign before them (-0005, 0000, 1990)."""
    return f"-{-year:04d}" if year < 0 else f"{year:04d}"


def civil_text(c):
    return f"{year_text(c.year)}-{c.month:02d}-{c.day:02d} {c.hour:02d}:{c.minute:02d}:{int(c.second):02d}"


def four_pillars(ctx, birth):
    """The year, month, day and hour pillar codes of a birth given as civil time at UTC+8.

    The day changes at civil midnight, as in the module's calendar: a birth at 23:00-23:59 (the late zi hour) keeps
    the day pillar of its own date, and its zi hour takes its stem from the next day's pillar, as that day's
    00:00-01:00 does.
    """
    # The month begins at the previous jie: any chart serves to find it; its term index gives the month branch.
    probe = ctx.calc_chart([0x00, 0x00, 0x00, 0x00])
    siling = ctx.calc_renyuan_siling(ut_instant(birth), probe, 0, 0)["value"]
    jie = siling["previous_jie_index"]
    month_branch = (jie + 1) // 2 % 12
    # The BaZi year begins at li chun (term 3), months_since months before this jie. That many mean months back
    # from the jie lands within a few days of li chun, which lies weeks from any new year (early February in 3000,
    # late January in 1582, early March in -3000: the Julian calendar drifts from the seasons), so the civil year
    # there is the BaZi year, also after a xiao han that fell in December.
    months_since = (jie - 3) % 24 // 2
    jie_time = siling["previous_jie_jd_ut"]
    bazi_year = civil_date(round(jie_time.day + jie_time.fraction - months_since * 365.2422 / 12))[0]

    year = ctx.calc_liunian(bazi_year)
    month = ctx.calc_liuyue(year, month_branch)
    day = ctx.calc_liuri(birth)
    hour_day = day
    if birth.hour == 23:
        next_date = civil_date(julian_day_number(birth.year, birth.month, birth.day) + 1)
        hour_day = ctx.calc_liuri(_velmor_time.CalendarDateTime(*next_date, 0, 0, 0.0))
    hour = ctx.calc_liushi(hour_day, (birth.hour + 1) // 2 % 12)
    return [year, month, day, hour]


def chart_lines(ctx, birth, gender):
    """The printed chart of a birth (civil time at UTC+8; gender 1 a man, 0 a woman), line by line."""
    instant = ut_instant(birth)
    pillars = four_pillars(ctx, birth)
    chart = ctx.calc_chart(pillars)
    lines = [
        f"Birth: {civil_text(birth)} (UTC+8), {'man' if gender == 1 else 'woman'}",
        "Pillars:   " + "  ".join(f"{label} {name(p)}"
                                  for label, p in zip(("year", "month", "day", "hour"), pillars)),
        "Ten gods:  " + "  ".join(TEN_GODS[g] for g in chart["visible_ten_gods"]),
        "Hidden:    " + "  ".join("".join(STEMS[s] for s in row[:n])
                                  for row, n in zip(chart["hidden_stems"], chart["hidden_stem_count"])),
        "Kong wang: " + "".join(BRANCHES[b] for b in ctx.get_kong_wang(pillars[2])),
    ]

    qiyun = ctx.calc_qiyun(instant, birth, chart, gender)["value"]
    # For a forward start of luck the reference is the next jie; the other one is found with the other gender.
    other = ctx.calc_qiyun(instant, birth, chart, 1 - gender)["value"]
    before, after = (other, qiyun) if qiyun["direction"] == 1 else (qiyun, other)
    lines += [
        f"Previous jie: {TERMS[before['reference_jie_index']]} {local_text(before['reference_jie_jd_ut'])}",
        f"Next jie:     {TERMS[after['reference_jie_index']]} {local_text(after['reference_jie_jd_ut'])}",
        f"Start of luck: {'forward' if qiyun['direction'] == 1 else 'backward'}, "
        f"{qiyun['jie_interval_days']:.4f} days to the jie = {qiyun['offset_years']} years "
        f"{qiyun['offset_months']} months {qiyun['offset_days']} days {qiyun['offset_hours']} hours after birth, "
        f"on {civil_text(qiyun['start_civil_time'])}",
        "Ten-year luck pillars:",
    ]
    for item in ctx.fill_dayun(birth, chart, qiyun, 8):
        lines.append(f"  {item['index']}. {name(item['ganzhi'])}  ages {item['start_virtual_age']:2d}-"
                     f"{item['end_virtual_age']:2d}  {item['start_civil_time'].year}-"
                     f"{item['end_civil_time'].year - 1}")

    siling = ctx.calc_renyuan_siling(instant, chart, 0, 1)["value"]
    lines += [
        f"Commanding stem: {STEMS[siling['stem_id']]} (day {siling['days_since_jie']:.0f} since "
        f"{TERMS[siling['previous_jie_index']]}, segment {siling['segment_index']}: days "
        f"{siling['segment_start_day']:.0f}-{siling['segment_end_day']:.0f})",
        "Yearly small luck, ages 1-5: " +
        " ".join(name(x["ganzhi"]) for x in ctx.fill_xiaoyun(chart, qiyun["direction"], 1, 5)),
    ]
    return lines


USAGE = "usage: sample_chart.py [YYYY-MM-DD HH:MM[:SS]] [--woman]"
BIRTH_FORM = re.compile(r"(-?[0-9]{1,4})-([0-9]{1,2})-([0-9]{1,2}) ([0-9]{1,2}):([0-9]{2})(?::([0-9]{2}))?")


def fail(message):
    print(f"sample_chart.py: error: {message}", file=sys.stderr)
    sys.exit(2)


def parse_birth(text):
    """The CalendarDateTime of a birth written YYYY-MM-DD HH:MM[:SS]; fails for any other text or a date or time
    that does not exist in the module's calendar."""
    match = BIRTH_FORM.fullmatch(text)
    if not match:
        shown = text if len(text) <= 40 else text[:40] + "..."
        fail(f"birth {shown!r} is not of the form YYYY-MM-DD HH:MM[:SS]")
    year, month, day, hour, minute = (int(g) for g in match.groups()[:5])
    second = int(match.group(6) or 0)
    if not 1 <= month <= 12 or civil_date(julian_day_number(year, month, day)) != (year, month, day):
        fail(f"birth {text!r}: no such date in the module's calendar (Julian before 1582-10-15, Gregorian from then)")
    if hour > 23 or minute > 59 or second > 59:
        fail(f"birth {text!r}: no such time of day")
    return _velmor_time.CalendarDateTime(year, month, day, hour, minute, float(second))


def main(args):
    if "-h" in args or "--help" in args:
        print(__doc__.strip())
        return
    gender = 0 if "--woman" in args else 1
    args = [a for a in args if a != "--woman"]
    unknown = [a for a in args if a.startswith("--")]
    if unknown:
        fail(f"unknown option {unknown[0]} ({USAGE})")
    birth = parse_birth(" ".join(args)) if args else _velmor_time.CalendarDateTime(1990, 5, 15, 14, 30, 0.0)

    ctx = _pillarkit.NativeBaziContext()  # time model 0: calendar arithmetic; ten-year pillars in calendar years
    try:
        lines = chart_lines(ctx, birth, gender)
    except RuntimeError as err:
        # The solar terms of a birth near either end of the built-in theories lie outside them.
        fail(f"birth {civil_text(birth)} (UTC+8) lies outside the span the module answers ({err})")
    print("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv[1:])
