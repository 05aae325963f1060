"""The committed OPM2 fixtures and fuzz seeds are exactly what tools/make_opm2_fixtures.py writes."""
import importlib.util
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_writer():
    spec = importlib.util.spec_from_file_location("make_opm2_fixtures", ROOT / "tools" / "make_opm2_fixtures.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_writer_reproduces_committed_fixtures(tmp_path):
    load_writer().main(tmp_path)
    for sub in ("tests/data/opm2", "tests/fuzz_corpus/opm2"):
        written = {p.name: p.read_bytes() for p in (tmp_path / sub).iterdir()}
        committed = {p.name: p.read_bytes() for p in (ROOT / sub).iterdir() if p.name in written}
        assert written.keys() == committed.keys(), sub
        for name, data in written.items():
            assert committed[name] == data, name
