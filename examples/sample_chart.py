"""Prints the birth chart of a sample birth with _pillarkit: the four pillars with the month found from the solar
terms, the previous and next jie, the start of luck, the first eight ten-year luck pillars and the commanding stem.

Birth: 1990-05-15 14:30 civil time at UTC+8 (the zone of the module's calendar), a man.
"""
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


def julian_day_number(year, month, day):
    a = (14 - month) // 12
    y, m = year + 4800 - a, month + 12 * a - 3
    return day + (153 * m + 2) // 5 + 365 * y + y // 4 - y // 100 + y // 400 - 32045


def gregorian_date(jdn):
    """The (year, month, day) of a Julian day number (Gregorian calendar)."""
    a = jdn + 32044
    b = (4 * a + 3) // 146097
    c = a - 146097 * b // 4
    d = (4 * c + 3) // 1461
    e = c - 1461 * d // 4
    m = (5 * e + 2) // 153
    return 100 * b + d - 4800 + m // 10, m + 3 - 12 * (m // 10), e - (153 * m + 2) // 5 + 1


def ut_instant(c):
    """The UT SplitJulianDate of a civil time at UTC+8 (Gregorian calendar)."""
    seconds = (julian_day_number(c.year, c.month, c.day) - 1) * 86400 + 43200 + c.hour * 3600 + c.minute * 60
    seconds += c.second - ZONE_HOURS * 3600
    return _velmor_time.SplitJulianDate(int(seconds // 86400), (seconds % 86400) / 86400)


def local_text(t):
    """A UT SplitJulianDate as civil time at UTC+8, to the second."""
    seconds = round((t.day + t.fraction + 0.5) * 86400) + ZONE_HOURS * 3600
    jdn, rest = divmod(seconds, 86400)
    year, month, day = gregorian_date(jdn)
    return f"{year:04d}-{month:02d}-{day:02d} {rest // 3600:02d}:{rest // 60 % 60:02d}:{rest % 60:02d}"


def civil_text(c):
    return f"{c.year:04d}-{c.month:02d}-{c.day:02d} {c.hour:02d}:{c.minute:02d}:{int(c.second):02d}"


def four_pillars(ctx, birth):
    """The year, month, day and hour pillar codes of a birth given as civil time at UTC+8.

    The day changes at civil midnight, as in the module's calendar: a birth at 23:00-23:59 (the late zi hour) keeps
    the day pillar of its own date, and its zi hour takes its stem from the next day's pillar, as that day's
    00:00-01:00 does.
    """
    # The month begins at the previous jie: any chart serves to find it; its term index gives the month branch.
    probe = ctx.calc_chart([0x00, 0x00, 0x00, 0x00])
    jie = ctx.calc_renyuan_siling(ut_instant(birth), probe, 0, 0)["value"]["previous_jie_index"]
    month_branch = (jie + 1) // 2 % 12
    # The BaZi year begins at li chun (term 3): a birth after xiao han (1) or da xue (23) of the winter before it
    # still belongs to the previous year.
    bazi_year = birth.year - 1 if jie == 1 or (jie == 23 and birth.month == 1) else birth.year

    year = ctx.calc_liunian(bazi_year)
    month = ctx.calc_liuyue(year, month_branch)
    day = ctx.calc_liuri(birth)
    hour_day = day
    if birth.hour == 23:
        next_date = gregorian_date(julian_day_number(birth.year, birth.month, birth.day) + 1)
        hour_day = ctx.calc_liuri(_velmor_time.CalendarDateTime(*next_date, 0, 0, 0.0))
    hour = ctx.calc_liushi(hour_day, (birth.hour + 1) // 2 % 12)
    return [year, month, day, hour]


def main():
    ctx = _pillarkit.NativeBaziContext()  # time model 0: calendar arithmetic; ten-year pillars in calendar years
    birth = _velmor_time.CalendarDateTime(1990, 5, 15, 14, 30, 0.0)
    instant = ut_instant(birth)
    gender = 1

    pillars = four_pillars(ctx, birth)
    chart = ctx.calc_chart(pillars)

    print(f"Birth: {civil_text(birth)} (UTC+8), {'man' if gender == 1 else 'woman'}")
    print("Pillars:  ", "  ".join(f"{label} {name(p)}" for label, p in zip(("year", "month", "day", "hour"),
                                                                            pillars)))
    print("Ten gods: ", "  ".join(TEN_GODS[g] for g in chart["visible_ten_gods"]))
    print("Hidden:   ", "  ".join("".join(STEMS[s] for s in row[:n])
                                  for row, n in zip(chart["hidden_stems"], chart["hidden_stem_count"])))
    print("Kong wang:", "".join(BRANCHES[b] for b in ctx.get_kong_wang(pillars[2])))

    qiyun = ctx.calc_qiyun(instant, birth, chart, gender)["value"]
    # For a forward start of luck the reference is the next jie; the other one is found with the other gender.
    other = ctx.calc_qiyun(instant, birth, chart, 1 - gender)["value"]
    before, after = (other, qiyun) if qiyun["direction"] == 1 else (qiyun, other)
    print(f"Previous jie: {TERMS[before['reference_jie_index']]} {local_text(before['reference_jie_jd_ut'])}")
    print(f"Next jie:     {TERMS[after['reference_jie_index']]} {local_text(after['reference_jie_jd_ut'])}")
    print(f"Start of luck: {'forward' if qiyun['direction'] == 1 else 'backward'}, "
          f"{qiyun['jie_interval_days']:.4f} days to the jie = {qiyun['offset_years']} years "
          f"{qiyun['offset_months']} months {qiyun['offset_days']} days {qiyun['offset_hours']} hours after birth, "
          f"on {civil_text(qiyun['start_civil_time'])}")

    print("Ten-year luck pillars:")
    for item in ctx.fill_dayun(birth, chart, qiyun, 8):
        print(f"  {item['index']}. {name(item['ganzhi'])}  ages {item['start_virtual_age']:2d}-"
              f"{item['end_virtual_age']:2d}  {item['start_civil_time'].year}-{item['end_civil_time'].year - 1}")

    siling = ctx.calc_renyuan_siling(instant, chart, 0, 1)["value"]
    print(f"Commanding stem: {STEMS[siling['stem_id']]} (day {siling['days_since_jie']:.0f} since "
          f"{TERMS[siling['previous_jie_index']]}, segment {siling['segment_index']}: days "
          f"{siling['segment_start_day']:.0f}-{siling['segment_end_day']:.0f})")
    print("Yearly small luck, ages 1-5:",
          " ".join(name(x["ganzhi"]) for x in ctx.fill_xiaoyun(chart, qiyun["direction"], 1, 5)))


if __name__ == "__main__":
    main()
