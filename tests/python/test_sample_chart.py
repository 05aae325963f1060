"""The command line of examples/sample_chart.py: an optional birth and --woman, and a one-line error with exit
status 2 for a birth it cannot chart."""
import os
import subprocess
import sys

import pytest

import _pillarkit

_EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "sample_chart.py")


def run_example(*args):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_pillarkit.__file__))
    return subprocess.run([sys.executable, _EXAMPLE, *args], capture_output=True, text=True, env=env)


@pytest.mark.parametrize("args, first_line, pillars", [
    ((), "Birth: 1990-05-15 14:30:00 (UTC+8), man", "year 庚午  month 辛巳  day 庚辰  hour 癸未"),
    (("1985-03-02 07:45", "--woman"), "Birth: 1985-03-02 07:45:00 (UTC+8), woman",
     "year 乙丑  month 戊寅  day 庚子  hour 庚辰"),
    # Date and time as two arguments, a negative year, seconds.
    (("--woman", "-2000-06-01", "12:00:30"), "Birth: -2000-06-01 12:00:30 (UTC+8), woman",
     "year 庚子  month 辛巳  day 癸卯  hour 戊午"),
    # A year of fewer than four digits before the era prints with four.
    (("-5-03-01 12:00",), "Birth: -0005-03-01 12:00:00 (UTC+8), man", "year 乙卯  month 戊寅  day 甲辰  hour 庚午"),
])
def test_a_birth_is_charted(args, first_line, pillars):
    result = run_example(*args)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == first_line
    assert lines[1] == "Pillars:   " + pillars
    assert len(lines) == 19 and result.stderr == ""


@pytest.mark.parametrize("args, error", [
    (("1990-05-15",), "birth '1990-05-15' is not of the form YYYY-MM-DD HH:MM[:SS]"),
    (("15/05/1990 14:30",), "birth '15/05/1990 14:30' is not of the form YYYY-MM-DD HH:MM[:SS]"),
    (("1990-02-29 12:00",), "birth '1990-02-29 12:00': no such date in the module's calendar (Julian before "
                            "1582-10-15, Gregorian from then)"),
    (("1582-10-10 12:00",), "birth '1582-10-10 12:00': no such date in the module's calendar (Julian before "
                            "1582-10-15, Gregorian from then)"),
    (("1990-13-01 12:00",), "birth '1990-13-01 12:00': no such date in the module's calendar (Julian before "
                            "1582-10-15, Gregorian from then)"),
    (("1990-05-15 24:00",), "birth '1990-05-15 24:00': no such time of day"),
    # Digits of other scripts are not digits of the form; a long text is cut in the message.
    (("１９９０-０５-１５ １２:００",), "birth '１９９０-０５-１５ １２:００' is not of the form YYYY-MM-DD HH:MM[:SS]"),
    (("9" * 100000,), f"birth '{'9' * 40}...' is not of the form YYYY-MM-DD HH:MM[:SS]"),
    (("1990-05-15 12:00", "--man"), "unknown option --man (usage: sample_chart.py [YYYY-MM-DD HH:MM[:SS]] "
                                    "[--woman])"),
    # A minute beyond the ends of the span: the first birth answered is -3000-02-08 19:39:07 at UTC+8, the last one
    # whose next jie (forward luck) is found 3000-01-06 00:45:02.
    (("-3000-02-08 19:38:06",), "birth -3000-02-08 19:38:06 (UTC+8) lies outside the span the module answers "
                                "(Bazi.calc_renyuan_siling: event was not found within the search bounds)"),
    (("3000-01-06 00:46:02",), "birth 3000-01-06 00:46:02 (UTC+8) lies outside the span the module answers "
                               "(Bazi.calc_qiyun: event was not found within the search bounds)"),
    (("4000-01-01 00:00",), "birth 4000-01-01 00:00:00 (UTC+8) lies outside the span the module answers "
                            "(Bazi.calc_renyuan_siling: no ephemeris route matches the request)"),
])
def test_a_birth_it_cannot_chart_gives_one_line_and_status_2(args, error):
    result = run_example(*args)
    assert (result.returncode, result.stdout, result.stderr) == (2, "", f"sample_chart.py: error: {error}\n")


@pytest.mark.parametrize("birth", ["-3000-02-08 19:40:06", "3000-01-06 00:44:02"])
def test_a_minute_within_the_ends_of_the_span_is_charted(birth):
    result = run_example(birth)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == f"Birth: {birth} (UTC+8), man"
