"""Births and their luck cycles as this module and two independent almanac libraries compute them.

tyme4py 1.5.0 (its default child limit: seconds between the birth and the jie, 3 days of interval per year of luck)
and lunar-python 1.4.8 (Yun with sect 2: minutes between them) find their own solar terms from the ShouXing
algorithms, to a few seconds. Births are civil times at UTC+8, the zone of the module's calendar context.
"""
import random
from dataclasses import dataclass

from lunar_python import Solar
from tyme4py.enums import Gender
from tyme4py.solar import SolarTime

SECONDS_PER_DAY = 86400


def julian_day_number(year, month, day):
    """Julian day number of a Gregorian date (the Julian date of its noon)."""
    a = (14 - month) // 12
    y, m = year + 4800 - a, month + 12 * a - 3
    return day + (153 * m + 2) // 5 + 365 * y + y // 4 - y // 100 + y // 400 - 32045


def ut_split_date(vt, year, month, day, hour, minute, second, zone_hours=8):
    """The UT SplitJulianDate of a civil time in a fixed zone, exactly (whole seconds)."""
    seconds = (julian_day_number(year, month, day) - 1) * SECONDS_PER_DAY + 43200 + hour * 3600 + minute * 60 + second
    seconds -= zone_hours * 3600
    return vt.SplitJulianDate(seconds // SECONDS_PER_DAY, (seconds % SECONDS_PER_DAY) / SECONDS_PER_DAY)


def days_of(t):
    """A SplitJulianDate as a float Julian date."""
    return t.day + t.fraction


def civil_seconds(c):
    """Seconds of a civil time (any record with year ... second) from a fixed origin."""
    return (julian_day_number(c.year, c.month, c.day) * SECONDS_PER_DAY + c.hour * 3600 + c.minute * 60
            + c.second)


@dataclass
class Birth:
    year: int
    month: int
    day: int
    hour: int
    minute: int
    second: int
    gender: int  # 1 man, 0 woman


def random_births(count, seed, first_year=1900, last_year=2100):
    rng = random.Random(seed)
    births = []
    start = julian_day_number(first_year, 1, 1)
    end = julian_day_number(last_year, 12, 31)
    for _ in range(count):
        jdn = rng.randrange(start, end + 1)
        births.append(Birth(*gregorian(jdn), rng.randrange(24), rng.randrange(60), rng.randrange(60),
                            rng.randrange(2)))
    return births


def gregorian(jdn):
    a = jdn + 32044
    b = (4 * a + 3) // 146097
    c = a - 146097 * b // 4
    d = (4 * c + 3) // 1461
    e = c - 1461 * d // 4
    m = (5 * e + 2) // 153
    return 100 * b + d - 4800 + m // 10, m + 3 - 12 * (m // 10), e - (153 * m + 2) // 5 + 1


def pillar_code(name):
    """Pillar code (stem high nibble, branch low nibble) of a two-character sexagenary name."""
    stems, branches = "甲乙丙丁戊己庚辛壬癸", "子丑寅卯辰巳午未申酉戌亥"
    return stems.index(name[0]) * 16 + branches.index(name[1])


@dataclass
class Civil:
    year: int
    month: int
    day: int
    hour: int
    minute: int
    second: float


def civil_of(solar_time):
    s = solar_time
    return Civil(s.get_year(), s.get_month(), s.get_day(), s.get_hour(), s.get_minute(), s.get_second())


@dataclass
class TymeLuck:
    forward: bool
    jie_index: int
    jie_ut: float                 # Julian date (UT) of the jie measured from
    pillars: list                 # year, month, day, hour codes
    offsets: tuple                # years, months, days, hours, minutes
    start: "Civil"                # start of luck, civil UTC+8
    dayun: list                   # (code, start age) of the first eight ten-year pillars
    siling_stem: int
    siling_day_index: int


def tyme_luck(b):
    from tyme4py.eightchar import ChildLimit, DecadeFortune
    birth = SolarTime.from_ymd_hms(b.year, b.month, b.day, b.hour, b.minute, b.second)
    limit = ChildLimit(birth, Gender.MAN if b.gender == 1 else Gender.WOMAN)
    ec = limit.get_eight_char()
    term = birth.get_term()
    if not term.is_jie():
        term = term.next(-1)
    if limit.is_forward():
        term = term.next(2)
    dayun = []
    for i in range(8):
        fortune = DecadeFortune(limit, i)
        dayun.append((pillar_code(fortune.get_sixty_cycle().get_name()), fortune.get_start_age()))
    hide = birth.get_solar_day().get_hide_heaven_stem_day()
    return TymeLuck(
        forward=limit.is_forward(), jie_index=term.get_index(),
        jie_ut=term.get_julian_day().get_day() - 1.0 / 3.0,
        pillars=[pillar_code(p.get_name()) for p in (ec.get_year(), ec.get_month(), ec.get_day(), ec.get_hour())],
        offsets=(limit.get_year_count(), limit.get_month_count(), limit.get_day_count(), limit.get_hour_count(),
                 limit.get_minute_count()),
        start=civil_of(limit.get_end_time()), dayun=dayun,
        siling_stem=hide.get_hide_heaven_stem().get_heaven_stem().get_index(), siling_day_index=hide.get_day_index())


def lunar_luck(b):
    """lunar-python's start of luck (sect 2) and its ten-year pillars with their start years."""
    solar = Solar.fromYmdHms(b.year, b.month, b.day, b.hour, b.minute, b.second)
    yun = solar.getLunar().getEightChar().getYun(b.gender, 2)
    dayun = [(pillar_code(d.getGanZhi()), d.getStartYear(), d.getStartAge()) for d in yun.getDaYun(9)[1:]]
    return (yun.getStartYear(), yun.getStartMonth(), yun.getStartDay(), yun.getStartHour()), dayun


@dataclass
class PeerChart:
    pillars: list                 # year, month, day, hour codes
    forward: bool
    xiaoyun: list                 # (age, code) of the yearly small luck pillars


def tyme_chart(b, ages):
    """tyme4py's four pillars with the day changing at 00:00 (its LunarSect2EightCharProvider: a birth at 23:xx keeps
    its own date's day pillar, its hour is the next day's zi hour) and its small luck (Fortune) for the given ages.
    The provider is tyme4py's class-wide setting; the default is restored before returning."""
    from tyme4py.eightchar import ChildLimit, Fortune
    from tyme4py.eightchar.provider.impl import LunarSect2EightCharProvider
    from tyme4py.lunar import LunarHour
    default = LunarHour.provider
    LunarHour.provider = LunarSect2EightCharProvider()
    try:
        limit = ChildLimit(SolarTime.from_ymd_hms(b.year, b.month, b.day, b.hour, b.minute, b.second),
                           Gender.MAN if b.gender == 1 else Gender.WOMAN)
        ec = limit.get_eight_char()
        first = Fortune(limit, 0).get_age()  # Fortune 0 is the year of the start of luck
        fortunes = [Fortune(limit, age - first) for age in ages]
        return PeerChart(
            pillars=[pillar_code(p.get_name()) for p in (ec.get_year(), ec.get_month(), ec.get_day(), ec.get_hour())],
            forward=limit.is_forward(),
            xiaoyun=[(f.get_age(), pillar_code(f.get_sixty_cycle().get_name())) for f in fortunes])
    finally:
        LunarHour.provider = default


def lunar_chart(b, ages):
    """lunar-python's four pillars with EightChar sect 2 (the day changes at 00:00; the hour of a 23:xx birth is the
    next day's zi hour) and its small luck (XiaoYun of the first two DaYun, which cover ages 1 to at least 10) for
    the given ages."""
    ec = Solar.fromYmdHms(b.year, b.month, b.day, b.hour, b.minute, b.second).getLunar().getEightChar()
    ec.setSect(2)
    yun = ec.getYun(b.gender, 2)
    xiaoyun = {x.getAge(): pillar_code(x.getGanZhi()) for d in yun.getDaYun(2) for x in d.getXiaoYun()}
    return PeerChart(pillars=[pillar_code(p) for p in (ec.getYear(), ec.getMonth(), ec.getDay(), ec.getTime())],
                     forward=yun.isForward(), xiaoyun=[(age, xiaoyun.get(age)) for age in ages])
