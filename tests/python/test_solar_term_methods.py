"""calc_qiyun and calc_renyuan_siling: their dicts, error texts, births at a jie, and the runtime they read."""
import math
import os
import shutil
import struct
import subprocess
import sys
import time

import pytest

from luck_peers import days_of, ut_split_date

QIYUN_KEYS = ["direction", "time_model", "reference_jie_index", "jie_interval_days", "start_age_years",
              "offset_years", "offset_months", "offset_days", "offset_hours", "offset_minutes", "offset_seconds",
              "reference_jie_jd_ut", "start_jd_ut", "start_civil_time"]
SILING_KEYS = ["table_model", "time_model", "month_branch_id", "stem_id", "origin_kind", "segment_index",
               "previous_jie_index", "days_since_jie", "segment_start_day", "segment_end_day", "previous_jie_jd_ut"]
DIAGNOSTIC_KEYS = ["status", "target_id", "center_id", "frame", "jd_tdb", "candidate_count", "attempted_method_id",
                   "nearest_coverage_start", "nearest_coverage_end", "component_target_id", "component_center_id",
                   "component_method_id", "time_scale_route", "time_scale_fallback_reason", "time_scale_flags",
                   "tai_minus_utc_seconds", "dut1_seconds", "delta_t_seconds"]
SOURCE_DIR = os.environ.get("VELMOR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
DE421_EXCERPT = os.path.join(SOURCE_DIR, "tests", "data", "spk", "de421_excerpt.bsp")


@pytest.fixture()
def birth(vt):
    """1990-05-15 14:30 at UTC+8, a geng-wu year: forward for a man (gender 1), backward for a woman."""
    return ut_split_date(vt, 1990, 5, 15, 14, 30, 0), vt.CalendarDateTime(1990, 5, 15, 14, 30, 0.0)


@pytest.fixture()
def chart(ctx):
    return ctx.calc_chart([0x66, 0x75, 0x64, 0x97])


def test_qiyun_dicts(ctx, birth, chart, vt):
    result = ctx.calc_qiyun(*birth, chart, 1)
    assert list(result) == ["value", "diagnostic"]
    value, diagnostic = result["value"], result["diagnostic"]
    assert list(value) == QIYUN_KEYS
    assert list(diagnostic) == DIAGNOSTIC_KEYS
    assert (value["direction"], value["time_model"], value["reference_jie_index"]) == (1, 0, 11)  # mang zhong
    assert value["start_age_years"] == value["jie_interval_days"] / 3
    life = (value["offset_years"] * 360 + value["offset_months"] * 30 + value["offset_days"]) * 86400 + \
        value["offset_hours"] * 3600 + value["offset_minutes"] * 60 + value["offset_seconds"]
    assert life == pytest.approx(120 * value["jie_interval_days"] * 86400, abs=1e-3)
    assert all(isinstance(value[k], int) for k in QIYUN_KEYS[:3] + QIYUN_KEYS[5:10])
    assert isinstance(value["start_jd_ut"], vt.SplitJulianDate)
    assert isinstance(value["start_civil_time"], vt.CalendarDateTime)
    # The reference jie lies after the birth by the interval.
    assert days_of(value["reference_jie_jd_ut"]) - days_of(birth[0]) == pytest.approx(value["jie_interval_days"],
                                                                                      abs=1e-9)
    # A successful search leaves the diagnostic of its last Sun sample: target 10 seen from the Earth, frame 1.
    assert (diagnostic["status"], diagnostic["target_id"], diagnostic["center_id"], diagnostic["frame"]) == \
        (0, 10, 399, 1)
    assert isinstance(diagnostic["jd_tdb"], vt.SplitJulianDate)
    assert all(diagnostic[k] == 0 for k in DIAGNOSTIC_KEYS[5:])

    backward = ctx.calc_qiyun(*birth, chart, 0)["value"]
    assert (backward["direction"], backward["reference_jie_index"]) == (-1, 9)  # li xia
    assert days_of(birth[0]) - days_of(backward["reference_jie_jd_ut"]) == pytest.approx(
        backward["jie_interval_days"], abs=1e-9)


def test_siling_dicts(ctx, birth, chart, vt):
    result = ctx.calc_renyuan_siling(birth[0], chart, 1, 1)
    assert list(result) == ["value", "diagnostic"]
    value = result["value"]
    assert list(value) == SILING_KEYS
    assert list(result["diagnostic"]) == DIAGNOSTIC_KEYS
    # Li xia fell on 1990-05-06 (Beijing): nine civil days before; si month, table 1: bing from day 5 to 14.
    assert value == {"table_model": 1, "time_model": 1, "month_branch_id": 5, "stem_id": 6, "origin_kind": 0,
                     "segment_index": 1, "previous_jie_index": 9, "days_since_jie": 9.0, "segment_start_day": 5.0,
                     "segment_end_day": 14.0, "previous_jie_jd_ut": value["previous_jie_jd_ut"]}
    qiyun = ctx.calc_qiyun(*birth, chart, 0)["value"]
    assert value["previous_jie_jd_ut"] == qiyun["reference_jie_jd_ut"]
    real_days = ctx.calc_renyuan_siling(birth[0], chart, 0, 0)["value"]["days_since_jie"]
    assert real_days == pytest.approx(days_of(birth[0]) - days_of(value["previous_jie_jd_ut"]), abs=1e-9)


def test_qiyun_value_goes_to_fill_dayun(ctx, birth, chart):
    value = ctx.calc_qiyun(*birth, chart, 1)["value"]
    items = ctx.fill_dayun(birth[1], chart, value, 8)
    assert [item["index"] for item in items] == list(range(1, 9))
    assert items[0]["start_jd_ut"] == value["start_jd_ut"]
    assert items[0]["start_civil_time"] == value["start_civil_time"]
    assert [item["ganzhi"] for item in items[:2]] == [0x86, 0x97]
    assert items[0]["start_virtual_age"] == value["start_civil_time"].year - 1990 + 1


def test_time_models_set_the_start_instant(pk, birth, chart):
    for model, year_days in [(1, 365.25), (2, 365.2422)]:
        value = pk.NativeBaziContext(qiyun_time_model=model).calc_qiyun(*birth, chart, 1)["value"]
        assert value["time_model"] == model
        assert days_of(value["start_jd_ut"]) - days_of(birth[0]) == pytest.approx(
            year_days * value["jie_interval_days"] / 3, abs=1e-8)
    with pytest.raises(RuntimeError) as err:
        pk.NativeBaziContext(qiyun_time_model=1).fill_dayun(birth[1], chart,
                                                             pk.NativeBaziContext().calc_qiyun(*birth, chart, 1)[
                                                                 "value"], 2)
    assert str(err.value) == "Bazi.fill_dayun: invalid argument"


@pytest.mark.parametrize("call, text", [
    (lambda c, b, ch, vt: c.calc_qiyun(*b, ch, 2), "Bazi.calc_qiyun: invalid argument"),
    (lambda c, b, ch, vt: c.calc_qiyun(*b, ch, -1), "Bazi.calc_qiyun: invalid argument"),
    (lambda c, b, ch, vt: c.calc_qiyun(vt.SplitJulianDate(2448027, math.nan), b[1], ch, 1),
     "Bazi.calc_qiyun: invalid argument"),
    (lambda c, b, ch, vt: c.calc_qiyun(b[0], vt.CalendarDateTime(1990, 5, 15, 14, 30, math.inf), ch, 1),
     "Bazi.calc_qiyun: invalid argument"),
    (lambda c, b, ch, vt: c.calc_renyuan_siling(b[0], ch, 2, 0), "Bazi.calc_renyuan_siling: invalid argument"),
    (lambda c, b, ch, vt: c.calc_renyuan_siling(b[0], ch, 0, 2), "Bazi.calc_renyuan_siling: invalid argument"),
    (lambda c, b, ch, vt: c.calc_renyuan_siling(vt.SplitJulianDate(0, math.nan), ch, 0, 0),
     "Bazi.calc_renyuan_siling: invalid argument"),
])
def test_error_texts(ctx, birth, chart, vt, call, text):
    with pytest.raises(RuntimeError) as err:
        call(ctx, birth, chart, vt)
    assert str(err.value) == text


def test_chart_dict_errors_come_first(ctx, birth, chart):
    del chart["nayin_ids"]
    with pytest.raises(KeyError):
        ctx.calc_qiyun(*birth, chart, 2)
    with pytest.raises(KeyError):
        ctx.calc_renyuan_siling(birth[0], chart, 5, 5)
    with pytest.raises(TypeError):
        ctx.calc_qiyun(None, birth[1], chart, 1)


def test_unset_year_pillar(ctx, birth, chart):
    chart["pillars"][0] = 255
    with pytest.raises(RuntimeError, match="^Bazi.calc_qiyun: invalid argument$"):
        ctx.calc_qiyun(*birth, chart, 1)
    chart["pillars"][1] = 255
    with pytest.raises(RuntimeError, match="^Bazi.calc_renyuan_siling: invalid argument$"):
        ctx.calc_renyuan_siling(birth[0], chart, 0, 0)


def test_birth_at_a_jie(ctx, birth, chart, vt):
    """A jie instant fed back in as the birth: the start of luck counts from it (age 0), not from the next jie a
    month (ten years of luck) later, and the commanding stem counts day 0, not a failure."""
    jie = ctx.calc_renyuan_siling(birth[0], chart, 0, 0)["value"]["previous_jie_jd_ut"]
    civil = vt.CalendarDateTime(1990, 5, 6, 0, 0, 0.0)
    value = ctx.calc_qiyun(jie, civil, chart, 1)["value"]
    assert value["jie_interval_days"] == 0.0
    assert value["reference_jie_index"] == 9
    assert abs(days_of(value["reference_jie_jd_ut"]) - days_of(jie)) < 1e-8
    assert (value["offset_years"], value["offset_months"], value["offset_days"]) == (0, 0, 0)
    for table_model in (0, 1):
        for time_model in (0, 1):
            siling = ctx.calc_renyuan_siling(jie, chart, table_model, time_model)["value"]
            assert siling["days_since_jie"] == 0.0
            assert math.copysign(1.0, siling["days_since_jie"]) == 1.0
            assert siling["segment_index"] == 0


def previous_jie(ctx, t):
    return ctx.calc_renyuan_siling(t, ctx.calc_chart([0x66, 0x75, 0x64, 0x97]), 0, 0)["value"]["previous_jie_jd_ut"]


def test_source_path_and_data_root_answer_the_same_jie(pk, vt, tmp_path):
    """The DE421 excerpt (1999-12-24 to 2000-01-25) answers the Sun around xiao han 2000 within 1 s of the built-in
    theories; given as a source path or found in a data root, and only once the settings change."""
    t = ut_split_date(vt, 2000, 1, 10, 12, 0, 0)
    builtin = previous_jie(pk.NativeBaziContext(), t)

    kernel = tmp_path / "kernels" / "de421_excerpt.bsp"
    kernel.parent.mkdir()
    shutil.copy(DE421_EXCERPT, kernel)
    from_path = previous_jie(pk.NativeBaziContext(source_paths=[str(kernel)]), t)
    assert from_path != builtin
    assert abs(days_of(from_path) - days_of(builtin)) * 86400 < 1.0

    root = tmp_path / "data"
    root.mkdir()
    assert previous_jie(pk.NativeBaziContext(data_root=str(root)), t) == builtin
    # A file added under the same settings is not discovered; another spelling of the root reconfigures.
    shutil.copy(DE421_EXCERPT, root / "de421_excerpt.bsp")
    assert previous_jie(pk.NativeBaziContext(data_root=str(root)), t) == builtin
    assert previous_jie(pk.NativeBaziContext(data_root=str(root) + os.sep), t) == from_path
    # A failing configuration keeps the runtime as it was.
    with pytest.raises(RuntimeError, match="^BaZi ephemeris runtime initialization failed$"):
        pk.NativeBaziContext(source_paths=[str(tmp_path / "missing.bsp")])
    assert previous_jie(pk.NativeBaziContext(data_root=str(root) + os.sep), t) == from_path
    assert previous_jie(pk.NativeBaziContext(), t) == builtin


# One process of the module: it configures the runtime once with the data root and prints the previous jie of the
# commanding stem, or the error it raised.
_ONE_PROCESS = """
import sys
sys.path.insert(0, sys.argv[1])
import _velmor_time as vt
import _pillarkit as pk
try:
    ctx = pk.NativeBaziContext(data_root=sys.argv[2])
    t = vt.SplitJulianDate(2451554, 0.1666666666666667)
    jie = ctx.calc_renyuan_siling(t, ctx.calc_chart([0x66, 0x75, 0x64, 0x97]), 0, 0)["value"]["previous_jie_jd_ut"]
    print(repr((jie.day, jie.fraction)))
except RuntimeError as err:
    print(repr(str(err)))
"""


def _previous_jie_of_a_new_process(pk, root, cwd):
    done = subprocess.run([sys.executable, "-c", _ONE_PROCESS, os.path.dirname(pk.__file__), str(root)], cwd=cwd,
                          capture_output=True, text=True, check=True, timeout=120)
    return done.stdout.strip()


def _with_other_bodies(kernel):
    """The kernel with every segment's target and center moved up by 1,000,000: the same size and layout, and no
    segment of the Sun, the Earth or any body the module asks for."""
    data = bytearray(kernel)
    record = struct.unpack_from("<i", data, 76)[0]
    while record > 0:
        at = (record - 1) * 1024
        following, _, count = struct.unpack_from("<3d", data, at)
        for j in range(int(count)):
            ints = at + 24 + 40 * j + 16
            target, center = struct.unpack_from("<2i", data, ints)
            struct.pack_into("<2i", data, ints, target + 1000000, center + 1000000)
        record = int(following)
    return bytes(data)


def _wait_until_settled(path):
    """Until the clock that stamps file times is more than a second past the file's status change time: no index is
    written for a root holding a file changed less than that before its listing, which a long write may still tear."""
    # The library reads the coarse real-time clock, which lags the fine one by up to a tick (a few milliseconds).
    while time.time_ns() - 10**9 - 2 * 10**7 <= os.stat(path).st_ctime_ns:
        time.sleep(0.02)


def test_a_kernel_written_over_under_its_index_answers_as_a_fresh_scan(pk, tmp_path):
    """The DE421 excerpt in a data root, indexed, then written over in place by a kernel of other bodies at its size,
    its modification time put back to the nanosecond (as cp -p does): every later process answers as a process
    reading a fresh copy of the new bytes does, the built-in theories' jie, never a failed block load."""
    cwd = tmp_path / "away" / "cwd"  # neither "data" nor "../data" there
    cwd.mkdir(parents=True)
    root = tmp_path / "data"
    root.mkdir()
    kernel = root / "de421_excerpt.bsp"
    shutil.copy(DE421_EXCERPT, kernel)
    os.utime(kernel, ns=(time.time_ns(), time.time_ns() - 3600 * 10**9 + 123456789))
    _wait_until_settled(kernel)
    from_kernel = _previous_jie_of_a_new_process(pk, root, cwd)
    assert _previous_jie_of_a_new_process(pk, root, cwd) == from_kernel
    assert (root / "index.opc").is_file()

    replaced = _with_other_bodies(kernel.read_bytes())
    fresh_root = tmp_path / "fresh" / "data"
    fresh_root.mkdir(parents=True)
    (fresh_root / "de421_excerpt.bsp").write_bytes(replaced)
    fresh = _previous_jie_of_a_new_process(pk, fresh_root, cwd)
    assert fresh != from_kernel
    assert fresh.startswith("(")
    before = os.stat(kernel)
    with open(kernel, "r+b") as f:
        f.write(replaced)
    os.utime(kernel, ns=(before.st_atime_ns, before.st_mtime_ns))
    assert os.stat(kernel).st_mtime_ns == before.st_mtime_ns
    for _ in range(3):
        assert _previous_jie_of_a_new_process(pk, root, cwd) == fresh
