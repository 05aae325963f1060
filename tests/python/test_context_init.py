"""NativeBaziContext construction: the runtime configuration it asks for and the errors of its switches."""
import pytest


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
