"""C++ literal text and the write-or-check entry point shared by the pyerfa table generators."""
import argparse
import math
import sys

import numpy as np


def lit(x):
    x = float(x)
    if not math.isfinite(x):
        raise SystemExit(f"non-finite oracle value {x}")
    return repr(x)


def arr(values):
    return "{" + ", ".join(lit(v) for v in np.ravel(values)) + "}"


def write_or_check(description, out, render):
    """Writes render() to out, or with --check only reports (exit status 1) whether out differs from it."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--check", action="store_true", help="compare with the committed file, write nothing")
    args = parser.parse_args()
    text = render()
    if args.check:
        if not out.exists() or out.read_text() != text:
            print(f"{out} is out of date", file=sys.stderr)
            return 1
        return 0
    out.write_text(text)
    return 0
