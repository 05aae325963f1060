"""Module definition, class shape, signatures and argument conversion of _pillarkit."""
import os
import subprocess
import sys
import textwrap

import pytest

import _pillarkit

INT = "typing.SupportsInt | typing.SupportsIndex"
SELF = "self: _pillarkit.NativeBaziContext"

METHODS = [
    ("get_kong_wang", f"({SELF}, arg0: {INT}) -> list[int]"),
    ("get_ten_god", f"({SELF}, arg0: {INT}, arg1: {INT}) -> int"),
    ("get_hidden_stems", f"({SELF}, arg0: {INT}) -> list[int]"),
    ("calc_stem_relation", f"({SELF}, arg0: {INT}, arg1: {INT}) -> dict"),
    ("calc_branch_relation", f"({SELF}, arg0: {INT}, arg1: {INT}) -> dict"),
    ("calc_branch_triple_relation", f"({SELF}, arg0: {INT}, arg1: {INT}, arg2: {INT}) -> dict"),
    ("get_life_stage", f"({SELF}, arg0: {INT}, arg1: {INT}, arg2: {INT}) -> int"),
    ("calc_liunian", f"({SELF}, arg0: {INT}) -> int"),
    ("calc_liuyue", f"({SELF}, arg0: {INT}, arg1: {INT}) -> int"),
    ("calc_liuri", f"({SELF}, arg0: _velmor_time.CalendarDateTime) -> int"),
    ("calc_liushi", f"({SELF}, arg0: {INT}, arg1: {INT}) -> int"),
    ("calc_chart", f"({SELF}, arg0: collections.abc.Sequence[{INT}]) -> dict"),
    ("calc_xiaoyun", f"({SELF}, arg0: dict, arg1: {INT}, arg2: {INT}) -> int"),
    ("fill_xiaoyun", f"({SELF}, arg0: dict, arg1: {INT}, arg2: {INT}, arg3: {INT}) -> list"),
    ("calc_qiyun", f"({SELF}, arg0: _velmor_time.SplitJulianDate, arg1: _velmor_time.CalendarDateTime, "
                   f"arg2: dict, arg3: {INT}) -> dict"),
    ("fill_dayun", f"({SELF}, arg0: _velmor_time.CalendarDateTime, arg1: dict, arg2: dict, arg3: {INT}) -> list"),
    ("calc_renyuan_siling", f"({SELF}, arg0: _velmor_time.SplitJulianDate, arg1: dict, arg2: {INT}, "
                            f"arg3: {INT}) -> dict"),
    ("get_renyuan_siling_segments", f"({SELF}, arg0: {INT}, arg1: {INT}) -> list"),
    ("collect_chart_relations", f"({SELF}, chart: dict, pillar_mask: {INT} = 255, "
                                f"relation_mask: {INT} = 65535) -> list"),
    ("collect_target_shen_sha", f"({SELF}, chart: dict, target: {INT}, target_kind: {INT}, "
                                f"gender: object = None) -> list[int]"),
]


def test_module_docstring_and_single_class():
    assert _pillarkit.__doc__ == "Direct pybind11 bindings for the optional Velmor BaZi extension"
    own = [n for n in vars(_pillarkit) if not n.startswith("__")]
    assert own == ["NativeBaziContext"]
    assert _pillarkit.NativeBaziContext.__module__ == "_pillarkit"
    assert _pillarkit.NativeBaziContext.__doc__ is None


def test_methods_in_registration_order_with_generated_signatures():
    cls = _pillarkit.NativeBaziContext
    names = [n for n in vars(cls) if not n.startswith("__") and n != "_pybind11_conduit_v1_"]
    assert names == [name for name, _ in METHODS]
    for name, signature in METHODS:
        assert getattr(cls, name).__doc__.strip() == name + signature, name


def test_constructor_signature_and_defaults():
    doc = _pillarkit.NativeBaziContext.__init__.__doc__.strip()
    assert doc == (
        f"__init__({SELF}, earth_palace_mode: {INT} = 0, qiyun_direction_mode: {INT} = 0, "
        f"qiyun_time_model: {INT} = 0, dayun_boundary_model: {INT} = 0, "
        "source_paths: collections.abc.Sequence[str] = [], data_root: str = '', "
        "load_packaged_data: bool = True, strict_discovery: bool = False) -> None")


def test_instances_take_no_attributes_and_can_be_subclassed():
    ctx = _pillarkit.NativeBaziContext()
    with pytest.raises(AttributeError):
        ctx.extra = 1

    class Sub(_pillarkit.NativeBaziContext):
        pass

    assert Sub(1).calc_liunian(1984) == 0x00


def _calls_of_every_method(ctx, vt):
    """One call of each method, in registration order, with arguments it answers on a built context."""
    chart = ctx.calc_chart([0x66, 0x15, 0x13, 0x17])
    birth, civil = vt.SplitJulianDate(2448026, 0.7708333333333334), vt.CalendarDateTime(1990, 5, 15, 14, 30, 0.0)
    qiyun = ctx.calc_qiyun(birth, civil, chart, 1)["value"]
    return [
        ("get_kong_wang", (0x66,)), ("get_ten_god", (0, 9)), ("get_hidden_stems", (2,)),
        ("calc_stem_relation", (0, 5)), ("calc_branch_relation", (0, 1)), ("calc_branch_triple_relation", (8, 0, 4)),
        ("get_life_stage", (4, 8, 0)), ("calc_liunian", (1990,)), ("calc_liuyue", (0x66, 5)),
        ("calc_liuri", (civil,)), ("calc_liushi", (0x13, 7)), ("calc_chart", ([0x66, 0x15, 0x13, 0x17],)),
        ("calc_xiaoyun", (chart, 1, 1)), ("fill_xiaoyun", (chart, 1, 1, 3)), ("calc_qiyun", (birth, civil, chart, 1)),
        ("fill_dayun", (civil, chart, qiyun, 8)), ("calc_renyuan_siling", (birth, chart, 0, 0)),
        ("get_renyuan_siling_segments", (5, 0)), ("collect_chart_relations", (chart,)),
        ("collect_target_shen_sha", (chart, 0x66, 0)),
    ]


def _unbuilt_instances():
    cls = _pillarkit.NativeBaziContext
    kept = []

    class SkipsInit(cls):
        def __init__(self):
            kept.append(self)

    # pybind11 refuses the class call whose __init__ never reached the base's, but the instance exists already.
    with pytest.raises(TypeError, match=r"__init__\(\) must be called when overriding __init__"):
        SkipsInit()

    class CallsBeforeInit(cls):
        def __init__(self):
            kept.append(self)
            self.calc_liunian(1990)

    # A method called inside a subclass's __init__, before the base's has run.
    with pytest.raises(TypeError, match=r"NativeBaziContext\.__init__\(\) was not called"):
        CallsBeforeInit()
    return {"__new__ alone": cls.__new__(cls), "subclass skipping __init__": kept[0],
            "subclass calling before __init__": kept[1]}


@pytest.mark.parametrize("name", ["__new__ alone", "subclass skipping __init__", "subclass calling before __init__"])
def test_every_method_of_an_instance_not_built_by_init_raises_type_error(vt, name):
    ctx = _pillarkit.NativeBaziContext()
    calls = _calls_of_every_method(ctx, vt)
    assert [method for method, _ in calls] == [method for method, _ in METHODS]
    unbuilt = _unbuilt_instances()[name]
    for method, args in calls:
        getattr(ctx, method)(*args)
        with pytest.raises(TypeError, match=r"^_pillarkit\.NativeBaziContext\.__init__\(\) was not called on this "
                                            r"instance$"):
            getattr(unbuilt, method)(*args)
    # Built afterwards, the instance answers.
    _pillarkit.NativeBaziContext.__init__(unbuilt)
    assert unbuilt.calc_liunian(1990) == 0x66


def test_dates_not_built_by_init_raise_type_error(vt):
    ctx = _pillarkit.NativeBaziContext()
    chart = ctx.calc_chart([0x66, 0x15, 0x13, 0x17])
    birth, civil = vt.SplitJulianDate(2448026, 0.7708333333333334), vt.CalendarDateTime(1990, 5, 15, 14, 30, 0.0)
    qiyun = ctx.calc_qiyun(birth, civil, chart, 1)["value"]
    split = vt.SplitJulianDate.__new__(vt.SplitJulianDate)
    date = vt.CalendarDateTime.__new__(vt.CalendarDateTime)
    calls = {
        "SplitJulianDate": [lambda: ctx.calc_qiyun(split, civil, chart, 1),
                            lambda: ctx.calc_renyuan_siling(split, chart, 0, 0),
                            lambda: split.day, lambda: repr(split), lambda: split == birth, lambda: hash(split)],
        "CalendarDateTime": [lambda: ctx.calc_liuri(date), lambda: ctx.calc_qiyun(birth, date, chart, 1),
                             lambda: ctx.fill_dayun(date, chart, qiyun, 2),
                             lambda: ctx.fill_dayun(civil, chart, dict(qiyun, start_civil_time=date), 2),
                             lambda: date.year, lambda: repr(date), lambda: date == civil],
    }
    for name, refused in calls.items():
        for call in refused:
            with pytest.raises(TypeError, match=rf"^_velmor_time\.{name}\.__init__\(\) was not called on this "
                                                r"instance$"):
                call()


@pytest.mark.parametrize("protocol", range(6))
def test_instances_refuse_pickling_under_every_protocol(vt, protocol):
    # Protocols 0 and 1, and object.__reduce__, would rebuild the instance through pybind11's base type, which aborts
    # the process.
    import copy
    import pickle
    for obj, name in [(_pillarkit.NativeBaziContext(), "_pillarkit.NativeBaziContext"),
                      (vt.SplitJulianDate(2451545, 0.5), "_velmor_time.SplitJulianDate"),
                      (vt.CalendarDateTime(2000, 1, 1, 12, 0, 0.0), "_velmor_time.CalendarDateTime")]:
        for dump in (lambda: pickle.dumps(obj, protocol), lambda: copy.copy(obj), lambda: copy.deepcopy(obj),
                     lambda: obj.__reduce__()):
            with pytest.raises(TypeError, match=f"^cannot pickle '{name}' object$"):
                dump()


@pytest.mark.parametrize("kwargs", [
    dict(earth_palace_mode=2), dict(earth_palace_mode=-1), dict(qiyun_direction_mode=1),
    dict(qiyun_time_model=3), dict(dayun_boundary_model=3), dict(dayun_boundary_model=-1),
])
def test_constructor_refuses_bad_switches(kwargs):
    with pytest.raises(RuntimeError) as err:
        _pillarkit.NativeBaziContext(**kwargs)
    assert str(err.value) == "BaziContext initialization: invalid argument"


def test_constructor_positional_and_keyword_forms():
    _pillarkit.NativeBaziContext(1, 0, 2, 2, [], "", False, True)
    _pillarkit.NativeBaziContext(source_paths=(), data_root="", load_packaged_data=None, strict_discovery=False)
    with pytest.raises(TypeError):
        _pillarkit.NativeBaziContext(earth_palace_mode=0.0)
    with pytest.raises(TypeError):
        _pillarkit.NativeBaziContext(bogus=1)
    with pytest.raises(TypeError):
        _pillarkit.NativeBaziContext(source_paths="data")


@pytest.mark.parametrize("call", [
    lambda c: c.get_kong_wang(256),
    lambda c: c.get_kong_wang(-1),
    lambda c: c.get_kong_wang(1.0),
    lambda c: c.get_kong_wang(None),
    lambda c: c.get_kong_wang("0"),
    lambda c: c.get_ten_god(day_stem=0, other_stem=1),
    lambda c: c.get_ten_god(0),
    lambda c: c.calc_liunian(2 ** 31),
    lambda c: c.calc_liunian(-2 ** 31 - 1),
    lambda c: c.get_life_stage(0, 0, 2 ** 31),
    lambda c: c.calc_liuri(None),
    lambda c: c.calc_liuri((2000, 1, 1, 0, 0, 0.0)),
    lambda c: c.fill_xiaoyun({}, 1, 1, -1),
    lambda c: c.calc_qiyun(None, None, {}, 0),
    lambda c: c.calc_chart(b"\x00\x00\x00\x00"),
    lambda c: c.calc_chart([0, 0, 0, 256]),
    lambda c: c.collect_chart_relations({}, pillar_mask=-1),
    lambda c: c.collect_target_shen_sha({}, 0, 0, 0, 0),
])
def test_arguments_that_do_not_convert_raise_type_error(ctx, call):
    with pytest.raises(TypeError):
        call(ctx)


@pytest.mark.parametrize("call, context", [
    (lambda c: c.get_kong_wang(0x01), "Bazi.get_kong_wang"),
    (lambda c: c.get_kong_wang(True), "Bazi.get_kong_wang"),  # True converts to the byte 1, an invalid pillar
    (lambda c: c.get_kong_wang(255), "Bazi.get_kong_wang"),
    (lambda c: c.get_ten_god(10, 0), "Bazi.get_ten_god"),
    (lambda c: c.get_hidden_stems(12), "Bazi.get_hidden_stems"),
    (lambda c: c.get_life_stage(0, 0, 2), "Bazi.get_life_stage"),
    (lambda c: c.get_life_stage(10, 0, 0), "Bazi.get_life_stage"),
    (lambda c: c.calc_liuyue(0x01, 2), "Bazi.calc_liuyue"),
    (lambda c: c.calc_liuyue(0x00, 12), "Bazi.calc_liuyue"),
    (lambda c: c.calc_liushi(0xA0, 0), "Bazi.calc_liushi"),
    (lambda c: c.calc_liushi(0x00, 12), "Bazi.calc_liushi"),
])
def test_bad_values_raise_runtime_error_with_context(ctx, call, context):
    with pytest.raises(RuntimeError) as err:
        call(ctx)
    assert str(err.value) == context + ": invalid argument"


def test_calc_liuri_rejects_nan_second(ctx, vt):
    with pytest.raises(RuntimeError) as err:
        ctx.calc_liuri(vt.CalendarDateTime(2000, 1, 1, 0, 0, float("nan")))
    assert str(err.value) == "Bazi.calc_liuri: invalid argument"


def test_table_method_results(ctx, vt):
    assert ctx.get_kong_wang(0x00) == [10, 11]
    assert ctx.get_kong_wang(0x11) == [11, 10]
    assert ctx.get_hidden_stems(0) == [9]
    assert ctx.get_hidden_stems(2) == [0, 2, 4]
    assert ctx.get_ten_god(0, 9) == 9
    assert ctx.get_life_stage(4, 8, 0) == 6 and ctx.get_life_stage(4, 8, 1) == 0
    assert ctx.calc_liunian(1984) == 0x00 and ctx.calc_liunian(0) == 0x68
    assert ctx.calc_liuyue(0x00, 2) == 0x22 and ctx.calc_liuyue(0x00, 1) == 0x31
    assert ctx.calc_liushi(0x00, 0) == 0x00 and ctx.calc_liushi(0x55, 0) == 0x00
    assert ctx.calc_liuri(vt.CalendarDateTime(2000, 1, 1, 23, 59, 59.5)) == 0x46


def test_luck_cycle_methods_answer(ctx, vt):
    chart = ctx.calc_chart([0x00, 0x22, 0x44, 0x68])
    birth, civil = vt.SplitJulianDate(2451545, 0.0), vt.CalendarDateTime(2000, 1, 1, 20, 0, 0.0)
    qiyun = ctx.calc_qiyun(birth, civil, chart, 1)
    assert list(qiyun) == ["value", "diagnostic"]
    assert len(ctx.fill_dayun(civil, chart, qiyun["value"], 2)) == 2
    assert list(ctx.calc_renyuan_siling(birth, chart, 0, 0)) == ["value", "diagnostic"]
    assert ctx.calc_xiaoyun(chart, 1, 1) == 0x79
    assert len(ctx.fill_xiaoyun(chart, 1, 1, 3)) == 3
    assert len(ctx.get_renyuan_siling_segments(2, 0)) == 3


def test_date_classes_copy_values(vt):
    t = vt.SplitJulianDate(2451545, 0.25)
    assert (t.day, t.fraction) == (2451545, 0.25)
    assert t == vt.SplitJulianDate(2451545, 0.25)
    assert repr(t) == "SplitJulianDate(day=2451545, fraction=0.25)"
    c = vt.CalendarDateTime(2000, 1, 2, 3, 4, 5.5)
    assert (c.year, c.month, c.day, c.hour, c.minute, c.second) == (2000, 1, 2, 3, 4, 5.5)
    assert repr(c) == "CalendarDateTime(year=2000, month=1, day=2, hour=3, minute=4, second=5.5)"


def _run(python, code, cwd=None):
    env = dict(os.environ)
    return subprocess.run([python, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env, cwd=cwd)


def test_without_the_date_classes_conversion_fails_with_type_error():
    result = _run(sys.executable, """
        import _pillarkit
        c = _pillarkit.NativeBaziContext()
        assert c.calc_liunian(1984) == 0
        try:
            c.calc_liuri(None)
        except TypeError as e:
            assert "CalendarDateTime" in str(e) or "velmor" in str(e), str(e)
            print("TypeError")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "TypeError"


def test_sub_interpreters_are_refused():
    result = _run(sys.executable, """
        import _interpreters
        iid = _interpreters.create()
        err = _interpreters.exec(iid, "import _pillarkit")
        print(err.type.__name__ if err else "imported")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ImportError"


def _other_interpreter():
    import glob
    for version in ("3.11", "3.12"):
        found = sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/{version}*/bin/python{version}")))
        if found:
            return found[0]
    return None


@pytest.mark.parametrize("lazy", [False, True])
def test_import_under_another_interpreter_fails(tmp_path, lazy):
    other = _other_interpreter()
    if other is None:
        pytest.skip("no other CPython on this machine")
    (tmp_path / "_pillarkit.so").write_bytes(open(_pillarkit.__file__, "rb").read())
    # An older interpreter lacks symbols the module links against; with the default immediate binding the loader
    # refuses it before the module's own check runs. With lazy binding the check itself must refuse the import.
    flags = "import os, sys; sys.setdlopenflags(os.RTLD_LAZY)" if lazy else ""
    result = _run(other, f"""
        {flags}
        try:
            import _pillarkit
        except ImportError as e:
            print("ImportError:", e)
    """, cwd=tmp_path)
    assert result.stdout.startswith("ImportError:"), result.stdout + result.stderr
    if lazy:
        compiled = "%d.%d" % sys.version_info[:2]
        interp = subprocess.run([other, "-c", "import sys; print(sys.version)"],
                                capture_output=True, text=True).stdout.strip()
        assert result.stdout.strip() == (
            f"ImportError: Python version mismatch: module was compiled for Python {compiled}, "
            f"but the interpreter version is incompatible: {interp}.")
