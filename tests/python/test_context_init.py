"""NativeBaziContext construction: the runtime configuration it asks for and the errors of its switches."""
import os
import shutil

import pytest

from luck_peers import days_of, ut_split_date

SOURCE_DIR = os.environ.get("VELMOR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
DE421_EXCERPT = os.path.join(SOURCE_DIR, "tests", "data", "spk", "de421_excerpt.bsp")
PILLARS = [0x66, 0x75, 0x64, 0x97]


def test_missing_source_path_fails_and_keeps_the_old_settings(pk, tmp_path):
    pk.NativeBaziContext()
    with pytest.raises(RuntimeError) as err:
        pk.NativeBaziContext(source_paths=[str(tmp_path / "missing.bsp")])
    assert str(err.value) == "BaZi ephemeris runtime initialization failed"
    # The failed settings were not remembered: asking for them again tries again and fails again; the old
    # settings still construct.
    with pytest.raises(RuntimeError):
        pk.NativeBaziContext(source_paths=[str(tmp_path / "missing.bsp")])
    pk.NativeBaziContext()


@pytest.mark.parametrize("switches", [
    {"qiyun_direction_mode": 1}, {"earth_palace_mode": -1}, {"earth_palace_mode": 2}, {"qiyun_time_model": 3},
    {"dayun_boundary_model": 3},
])
def test_switch_out_of_range(pk, switches):
    with pytest.raises(RuntimeError) as err:
        pk.NativeBaziContext(**switches)
    assert str(err.value) == "BaziContext initialization: invalid argument"
    # The runtime was configured before the switches were checked; valid switches construct.
    pk.NativeBaziContext()


def previous_jie(ctx, t):
    return ctx.calc_renyuan_siling(t, ctx.calc_chart(PILLARS), 0, 0)["value"]["previous_jie_jd_ut"]


def test_settings_are_remembered_when_a_switch_is_refused(pk, vt, tmp_path):
    """The switches are checked after the runtime has been configured: the settings of a refused construction are
    remembered, so the same settings do not reconfigure again; changing either flag does."""
    t = ut_split_date(vt, 2000, 1, 10, 12, 0, 0)
    builtin = previous_jie(pk.NativeBaziContext(), t)
    root = tmp_path / "data"
    root.mkdir()
    with pytest.raises(RuntimeError, match="^BaziContext initialization: invalid argument$"):
        pk.NativeBaziContext(qiyun_direction_mode=1, data_root=str(root))
    shutil.copy(DE421_EXCERPT, root / "de421_excerpt.bsp")
    assert previous_jie(pk.NativeBaziContext(data_root=str(root)), t) == builtin
    from_kernel = previous_jie(pk.NativeBaziContext(data_root=str(root), strict_discovery=True), t)
    assert from_kernel != builtin
    assert abs(days_of(from_kernel) - days_of(builtin)) * 86400 < 1.0
    assert previous_jie(pk.NativeBaziContext(), t) == builtin


def test_a_path_holding_a_nul_is_refused_before_anything_is_configured(pk, vt, tmp_path):
    """The runtime takes paths as NUL-terminated text, so a path cut at its NUL would configure another file or
    root: each keyword's path with a NUL raises ValueError, and the runtime still answers as it did."""
    t = ut_split_date(vt, 2000, 1, 10, 12, 0, 0)
    alive = pk.NativeBaziContext()
    builtin = previous_jie(alive, t)
    root = tmp_path / "data"
    root.mkdir()
    shutil.copy(DE421_EXCERPT, root / "de421_excerpt.bsp")
    for settings in ({"source_paths": [DE421_EXCERPT + "\0/does/not/exist"], "load_packaged_data": False},
                     {"source_paths": [str(root), "\0"], "strict_discovery": True},
                     {"data_root": str(root) + "\0y", "strict_discovery": True},
                     {"data_root": "x\0y"}):
        with pytest.raises(ValueError) as err:
            pk.NativeBaziContext(**settings)
        assert str(err.value) == "embedded null character in path"
        assert previous_jie(alive, t) == builtin
    # The refused settings were not remembered either: the root without the NUL configures.
    assert previous_jie(pk.NativeBaziContext(data_root=str(root), strict_discovery=True), t) != builtin
    pk.NativeBaziContext()


def test_a_new_configuration_serves_every_living_context(pk, vt):
    """The runtime is the process's: a context built with other settings changes what an older context answers.
    Without packaged data and source paths the runtime has no routes at all, and the solar-term methods raise
    with their own context and the status of the Sun's first sample."""
    alive = pk.NativeBaziContext()
    chart = alive.calc_chart(PILLARS)
    birth = ut_split_date(vt, 1990, 5, 15, 14, 30, 0)
    civil = vt.CalendarDateTime(1990, 5, 15, 14, 30, 0.0)
    before = alive.calc_qiyun(birth, civil, chart, 1)
    pk.NativeBaziContext(load_packaged_data=False)
    no_route = "(no ephemeris route matches the request|composite ephemeris component is missing)"
    with pytest.raises(RuntimeError, match=f"^Bazi.calc_qiyun: {no_route}$"):
        alive.calc_qiyun(birth, civil, chart, 1)
    with pytest.raises(RuntimeError, match=f"^Bazi.calc_renyuan_siling: {no_route}$"):
        alive.calc_renyuan_siling(birth, chart, 0, 0)
    pk.NativeBaziContext()
    assert alive.calc_qiyun(birth, civil, chart, 1) == before


def test_search_beyond_the_data_raises_event_not_found(pk, vt):
    """Only the DE421 excerpt (1999-12-24 to 2000-01-25): the Sun at the birth is known, but every jie search starts
    40 days earlier, outside the kernel, and fails as an event not found."""
    ctx = pk.NativeBaziContext(source_paths=[DE421_EXCERPT], load_packaged_data=False)
    chart = ctx.calc_chart(PILLARS)
    birth = ut_split_date(vt, 2000, 1, 10, 12, 0, 0)
    with pytest.raises(RuntimeError) as err:
        ctx.calc_qiyun(birth, vt.CalendarDateTime(2000, 1, 10, 20, 0, 0.0), chart, 1)
    assert str(err.value) == "Bazi.calc_qiyun: event was not found within the search bounds"
    with pytest.raises(RuntimeError) as err:
        ctx.calc_renyuan_siling(birth, chart, 1, 1)
    assert str(err.value) == "Bazi.calc_renyuan_siling: event was not found within the search bounds"
    pk.NativeBaziContext()
