"""Sets of SPK kernels over a tree of bodies, written in the test's temporary directory, with what the library must
answer from them: the kernels of the differential test against spiceypy (test_spk_against_spice.py).

A set holds, for some pairs of the tree, the pieces of each pair's motion. A piece is one segment's records (SPK
type 2, 3, 20 or 21) over its span, its coefficients drawn record by record, so that two records disagree wherever
they meet and an answer from the wrong record shows; a piece follows the one before it across a gap, or from a join
where its first record is made to agree with the earlier piece in state and velocity (a merge's join: the earlier
piece's records may reach past it). Type 21 lines are made to agree so wherever one ends and the next begins,
because this library and SPICE answer an instant on an epoch from different lines (README): only there may an
instant have two answers. Each piece is then written as one or more segments, whole or cut (as spksub cuts), in
J2000 or in ECLIPJ2000 (the J2000 coefficients rotated by SPICE's own matrix), into kernels that spiceypy writes
(spkw02, spkw03, spkw20) or that tools/spk_fixtures.py's DAF writer writes (any type; the only ones holding type
21). Segments of one pair that overlap are copies of one piece, so that where several answer they agree, and the
rule that picks one (the first in the file here, the last loaded in SPICE) does not show.

What must answer: a segment answers only in J2000; a kernel's routes are its J2000 segments and the routes derived
between two of them that share a center whose principal body is one of their targets; a source path registers all
its routes, a data root (files in byte order of their paths) drops each route that overlaps one registered before
it. Everything else is left to spiceypy: the states, and whether a pair has any segment at an instant.
"""
import math
import os
import shutil
import sys

import numpy as np
import spiceypy as spice

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from spk_fixtures import write_daf  # noqa: E402

J2000 = 2451545.0
DAY = 86400.0
FRAME_IDS = {"J2000": 1, "ECLIPJ2000": 17}

# The tree: each pair (target, center) with the size of its position (km) and a speed (km/s).
TREE = {
    (10, 0): (1.0e6, 0.013),
    (3, 0): (1.5e8, 30.0),
    (5, 0): (7.8e8, 13.0),
    (399, 3): (4.7e3, 0.012),
    (301, 3): (3.8e5, 1.0),
    (599, 5): (7.4e5, 0.013),
    (501, 5): (4.2e5, 17.0),
}
# Small bodies relative to the Sun, for sets of many pairs of one kind.
TREE.update({(2000000 + k, 10): (4.1e8, 17.9) for k in range(1, 31)})
PARENT = {target: center for target, center in TREE}
PRINCIPAL = {0: 10, 3: 399, 5: 599}
# Bodies the built-in theories answer, alone or composed: a data root's configuration has them, so where no route
# of a kernel answers, an instant of a pair of two of them may still be answered there, by the theories.
BUILTIN_BODIES = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 301, 399, 401, 402, 499, 501, 502, 503, 504, 599, 801, 899, 901,
                  902, 903, 904, 905, 999}


def ancestors(body):
    out = [body]
    while out[-1] in PARENT:
        out.append(PARENT[out[-1]])
    return out


def chain_links(target, center):
    """The tree's pairs from target to center, each with +1 when its state is added and -1 when subtracted."""
    a, b = ancestors(target), ancestors(center)
    common = next(x for x in a if x in b)
    return ([((x, PARENT[x]), 1) for x in a[:a.index(common)]] +
            [((x, PARENT[x]), -1) for x in b[:b.index(common)]])


def ecliptic_matrix():
    return np.array(spice.pxform("J2000", "ECLIPJ2000", 0.0))


def rotate(matrix, values, axis):
    """`values` with the 3-vectors along `axis` multiplied by `matrix`."""
    moved = np.moveaxis(values, axis, -1)
    return np.moveaxis(moved @ matrix.T, -1, axis)


def unit_vector(rng):
    v = rng.normal(size=3)
    return v / np.linalg.norm(v)


class Chebyshev:
    """Records of type 2, 3 or 20 on a grid of `length` seconds from `init`: `coef` holds per record and axis the
    n position coefficients (types 2 and 3), then the velocity ones (type 3); type 20 holds the n velocity
    coefficients in DSCALE/TSCALE and `mid`, the positions at the records' midpoints in DSCALE."""

    def __init__(self, rng, kind, pair, init, length, records, n):
        size, speed = TREE[pair]
        self.kind, self.pair, self.records, self.n = kind, pair, records, n
        if kind == 20:
            jd = J2000 + init / DAY
            self.initjd = float(math.floor(jd))
            self.initfr = (init - (self.initjd - J2000) * DAY) / DAY
            self.intlen = length / DAY
            # Where the readers place the records.
            self.init = (self.initjd - J2000) * DAY + self.initfr * DAY
            self.length = self.intlen * DAY
            self.dscale = float(rng.choice([1.0, 149597870.7]))
            self.tscale = float(rng.choice([1.0, DAY]))
        else:
            self.init, self.length = init, length
        radius = self.length / 2
        q = min(speed / size * radius, 0.5)  # a record's motion over its half span, in units of the size
        falloff = np.array([q ** k / math.factorial(k) for k in range(n)])
        direction = unit_vector(rng)

        def series(scale, shape):
            return scale * falloff * rng.uniform(-1.0, 1.0, shape + (n,))

        position = series(size, (records, 3))
        position[:, :, 0] += size * direction
        speed_scale = size * q / radius
        if kind == 2:
            self.coef = position
        elif kind == 3:
            self.coef = np.concatenate([position, series(speed_scale, (records, 3))], axis=1)
        else:
            self.coef = series(speed_scale, (records, 3)) * (self.tscale / self.dscale)
            self.mid = (size * direction + size * q * rng.uniform(-1.0, 1.0, (records, 3))) / self.dscale
        # A bound of the acceleration (km/s^2) from the largest coefficients, |T_k''| being at most k^2 (k^2 - 1) / 3
        # and |T_k'| at most k^2.
        k = np.arange(n)
        if kind == 2:
            self.acceleration = size * np.sum(falloff * k * k * (k * k + 1)) / radius ** 2
        else:
            self.acceleration = speed_scale * np.sum(falloff * k * k) / radius

    def record_at(self, t):
        return min(max(math.floor((t - self.init) / self.length), 0), self.records - 1)

    def spice_picks_another_record(self, t):
        """Whether SPICE answers t from another record than this library: for type 20 it counts from INITJD and
        INITFR summed in days past J2000, this library (nearer the exact sum) from them made seconds apart, so the
        two may differ within a few ulps of a boundary."""
        if self.kind != 20:
            return False
        start = ((self.initjd - J2000) + self.initfr) * DAY
        return min(max(math.floor((t - start) / self.length), 0), self.records - 1) != self.record_at(t)

    def state(self, t):
        """Position and velocity (km, km/s) at t from the record the readers pick, in J2000."""
        g = self.record_at(t)
        radius = self.length / 2
        tau = (t - (self.init + (g + 0.5) * self.length)) / radius
        cheb = np.polynomial.chebyshev
        c = self.coef[g]
        if self.kind == 2:
            return (np.array([cheb.chebval(tau, c[a]) for a in range(3)]),
                    np.array([cheb.chebval(tau, cheb.chebder(c[a])) for a in range(3)]) / radius)
        if self.kind == 3:
            return (np.array([cheb.chebval(tau, c[a]) for a in range(3)]),
                    np.array([cheb.chebval(tau, c[a + 3]) for a in range(3)]))
        k = self.dscale / self.tscale
        velocity = k * np.array([cheb.chebval(tau, c[a]) for a in range(3)])
        position = k * radius * np.array([cheb.chebval(tau, cheb.chebint(c[a], lbnd=0)) for a in range(3)])
        return position + self.dscale * self.mid[g], velocity

    def join(self, t, position, velocity):
        """Makes the record at t give `position` and `velocity` there: its constant and first velocity terms moved."""
        g = self.record_at(t)
        radius = self.length / 2
        _, v = self.state(t)
        if self.kind == 2:
            self.coef[g, :, 1] += (velocity - v) * radius
        elif self.kind == 3:
            self.coef[g, 3:, 0] += velocity - v
        else:
            self.coef[g, :, 0] += (velocity - v) * self.tscale / self.dscale
        p, _ = self.state(t)
        if self.kind == 20:
            self.mid[g] += (position - p) / self.dscale
        else:
            self.coef[g, :3, 0] += position - p

    def boundaries(self):
        return [self.init + k * self.length for k in range(1, self.records)]

    def in_frame(self, frame):
        if frame == "J2000":
            return self.coef, getattr(self, "mid", None)
        m = ecliptic_matrix()
        coef = np.concatenate([rotate(m, self.coef[:, 3 * i:3 * i + 3], 1)
                               for i in range(self.coef.shape[1] // 3)], axis=1)
        return coef, (rotate(m, self.mid, 1) if self.kind == 20 else None)

    def write_spice(self, handle, frame, first, last):
        coef, mid = self.in_frame(frame)
        target, center = self.pair
        if self.kind == 20:
            cdata = np.concatenate([coef, mid[:, :, None]], axis=2).ravel()
            spice.spkw20(handle, target, center, frame, first, last, "piece", self.intlen, self.records, self.n - 1,
                         cdata, self.dscale, self.tscale, self.initjd, self.initfr)
        else:
            writer = spice.spkw02 if self.kind == 2 else spice.spkw03
            writer(handle, target, center, frame, first, last, "piece", self.length, self.records, self.n - 1,
                   coef.ravel(), self.init)

    def words(self, frame):
        coef, mid = self.in_frame(frame)
        if self.kind == 20:
            rows = np.concatenate([coef, mid[:, :, None]], axis=2).reshape(self.records, -1)
            return list(rows.ravel()) + [self.dscale, self.tscale, self.initjd, self.initfr, self.intlen,
                                         float(rows.shape[1]), float(self.records)]
        mids = self.init + (np.arange(self.records) + 0.5) * self.length
        rows = np.concatenate([mids[:, None], np.full((self.records, 1), self.length / 2),
                               coef.reshape(self.records, -1)], axis=1)
        return list(rows.ravel()) + [self.init, self.length, float(rows.shape[1]), float(self.records)]


class DifferenceLines:
    """Type 21 lines ending at `epochs` (the first from `first`), each with its reference epoch at its end, random
    step sizes and difference table, and the reference state that makes it start where the line before it ends
    (the first from `position`, `velocity`). The difference table's share of each line's state is measured with
    spiceypy on a copy of the lines whose reference states are zero."""

    zero_body = 3000000

    def __init__(self, rng, pair, first, epochs, maxdim, last, position, velocity, scratch):
        size, speed = TREE[pair]
        self.kind, self.pair, self.first, self.last, self.maxdim = 21, pair, first, last, maxdim
        self.epochs = np.asarray(epochs, dtype=float)
        n = len(self.epochs)
        starts = np.concatenate([[first], self.epochs[:-1]])
        steps = self.epochs - starts
        self.lines = np.zeros((n, 4 * maxdim + 11))
        self.lines[:, 0] = self.epochs
        for i in range(n):
            h = steps[i]
            self.lines[i, 1:maxdim + 1] = -h * np.arange(1, maxdim + 1) * rng.uniform(0.9, 1.1, maxdim)
            acceleration = 0.1 * speed / h
            table = acceleration * rng.uniform(-1.0, 1.0, (3, maxdim)) * 0.5 ** np.arange(maxdim)
            self.lines[i, maxdim + 7:4 * maxdim + 7] = table.ravel()
            kqmax1 = int(rng.integers(2, maxdim + 3))
            self.lines[i, 4 * maxdim + 7] = kqmax1
            self.lines[i, 4 * maxdim + 8:] = int(rng.integers(1, min(maxdim, kqmax1 - 1) + 1))
        self.acceleration = 4 * 0.1 * speed / np.min(steps)
        shares = self.difference_shares(scratch, [first] + [math.nextafter(e, math.inf) for e in self.epochs[:-1]]
                                        + [last])
        p, v = np.asarray(position, dtype=float), np.asarray(velocity, dtype=float)
        for i in range(n):
            share_p, share_v = shares[i]
            offset = (first if i == 0 else math.nextafter(self.epochs[i - 1], math.inf)) - self.epochs[i]
            v0 = v - share_v
            p0 = p - offset * v0 - share_p
            self.lines[i, maxdim + 1:maxdim + 7] = np.column_stack([p0, v0]).ravel()
            p, v = p0, v0
        share_p, share_v = shares[n]
        i = self.line_at(last)
        p0, v0 = self.reference(i)
        self.end_state = (p0 + (last - self.epochs[i]) * v0 + share_p, v0 + share_v)

    def line_at(self, t):
        """The line SPICE picks at t: the first whose epoch is not before it."""
        return min(int(np.searchsorted(self.epochs, t, side="left")), len(self.epochs) - 1)

    def reference(self, i):
        ref = self.lines[i, self.maxdim + 1:self.maxdim + 7].reshape(3, 2)
        return ref[:, 0], ref[:, 1]

    def difference_shares(self, scratch, instants):
        body = DifferenceLines.zero_body
        DifferenceLines.zero_body += 1
        path = os.path.join(scratch, f"zero_{body}.bsp")
        write_daf(path, [(body, body + 500000, 1, 21, self.first, self.epochs[-1], self.words("J2000"))])
        spice.furnsh(path)
        try:
            out = []
            for t in instants:
                s, _ = spice.spkez(body, t, "J2000", "NONE", body + 500000)
                out.append((np.array(s[:3]), np.array(s[3:])))
            return out
        finally:
            spice.unload(path)
            os.remove(path)

    def spice_picks_another_record(self, t):
        return False

    def state(self, t):
        if t != self.last:
            raise ValueError("the state of type 21 lines is kept at their last instant only")
        return self.end_state

    def boundaries(self):
        return list(self.epochs[:-1])

    def words(self, frame):
        lines = self.lines.copy()
        if frame != "J2000":
            m, d = ecliptic_matrix(), self.maxdim
            ref = lines[:, d + 1:d + 7].reshape(-1, 3, 2)
            lines[:, d + 1:d + 7] = rotate(m, ref, 1).reshape(-1, 6)
            table = lines[:, d + 7:4 * d + 7].reshape(-1, 3, d)
            lines[:, d + 7:4 * d + 7] = rotate(m, table, 1).reshape(-1, 3 * d)
        n = len(self.epochs)
        directory = [self.epochs[100 * (k + 1) - 1] for k in range(n // 100)]
        return list(lines.ravel()) + list(self.epochs) + directory + [float(self.maxdim), float(n)]


class Copy:
    """One segment: a piece's records over [first, last] in `frame`, in kernel `kernel`."""

    def __init__(self, piece, kernel, frame, first, last):
        self.piece, self.kernel, self.frame, self.first, self.last = piece, kernel, frame, first, last
        self.pair = piece.pair

    def holds(self, t):
        return self.first <= t <= self.last


class KernelSet:
    """Pieces by pair, the copies written of them, and the kinds of the kernels ("spice" or "daf") holding them,
    each copy in file order."""

    def __init__(self, name, pieces, copies, kinds):
        self.name, self.pieces, self.copies, self.kinds = name, pieces, copies, kinds

    def kernel_copies(self, k):
        return [c for c in self.copies if c.kernel == k]

    def write(self, directory):
        self.paths = []
        for k, kind in enumerate(self.kinds):
            path = os.path.join(directory, f"{self.name}_{k}.bsp")
            if os.path.exists(path):
                os.remove(path)
            copies = self.kernel_copies(k)
            if kind == "spice":
                handle = spice.spkopn(path, "test", 0)
                for c in copies:
                    c.piece.write_spice(handle, c.frame, c.first, c.last)
                spice.spkcls(handle)
            else:
                write_daf(path, [(c.pair[0], c.pair[1], FRAME_IDS[c.frame], c.piece.kind, c.first, c.last,
                                  c.piece.words(c.frame)) for c in copies])
            self.paths.append(path)

    def routes(self, k):
        """Kernel k's routes as discovery makes them, in order: (pair, first, last)."""
        kept = sorted({(c.pair[1], c.pair[0], c.first, c.last) for c in self.kernel_copies(k) if c.frame == "J2000"})
        out = [((t, c), s, e) for c, t, s, e in kept]
        for center, principal in PRINCIPAL.items():
            run = [x for x in kept if x[0] == center]
            for a in run:
                for b in run:
                    if (a[1] == principal) == (b[1] == principal):
                        continue
                    s, e = max(a[2], b[2]), min(a[3], b[3])
                    if e > s:
                        out.append(((a[1], b[1]), s, e))
        return out


def registered_routes(kernel_set, source_paths, root_kernels):
    """The routes the runtime registers, each (pair, first, last, certain): the source paths' kernels all theirs, then
    the root's kernels in byte order of their paths, each route dropped that overlaps one registered before it (by
    more than the few ulps that abutting coverages share; an overlap too small to tell makes the route uncertain)."""
    out = []
    for k in source_paths:
        out += [(pair, s, e, True) for pair, s, e in kernel_set.routes(k)]
    for k in sorted(root_kernels, key=lambda k: os.path.basename(kernel_set.paths[k]).encode()):
        for pair, s, e in kernel_set.routes(k):
            overlaps = [(min(e, e2) - max(s, s2), certain) for pair2, s2, e2, certain in out if pair2 == pair]
            if any(o > 1e-3 and certain for o, certain in overlaps):
                continue
            out.append((pair, s, e, not any(o > 0.0 for o, _ in overlaps)))
    return out


def make_chebyshev(rng, kind, pair, start, length, records, n, join=None, stop_inset=None):
    """A type 2, 3 or 20 piece from `start`: its first record begins there or, without a join, up to a record before
    it; it ends inside its last record, on its end, or on a boundary a few records before (records past the stop)."""
    inset = rng.choice([0.0, rng.uniform(0.0, 1.0)])
    if kind == 20:
        inset = max(inset, 1e-3)  # INITJD and INITFR made seconds may round past the start
    init = start - inset * length
    if stop_inset is None:
        stop_inset = rng.choice([0.0, rng.uniform(0.0, 1.0), float(rng.integers(1, 4))])
    stop_inset = min(stop_inset, records - 1.5)
    piece = Chebyshev(rng, kind, pair, init, length, records, n)
    piece.first = start
    piece.last = piece.init + (records - stop_inset) * piece.length
    if join is not None:
        piece.join(piece.first, *join)
    return piece


def make_lines(rng, pair, start, length, records, scratch, join=None, stop=None):
    """A type 21 piece from `start`, its lines of about `length` seconds; it stops on its last epoch, on an epoch a
    few lines before it (lines past the stop), or inside a line."""
    epochs = start + np.cumsum(length * rng.uniform(0.5, 1.5, records))
    if stop is None:
        stop = rng.choice(["last", "interior epoch", "inside"])
    if stop == "last":
        last = epochs[-1]
    elif stop == "interior epoch":
        last = epochs[-1 - int(rng.integers(1, min(4, records)))]
    else:
        last = epochs[-2] + rng.uniform(0.0, 1.0) * (epochs[-1] - epochs[-2])
    size, speed = TREE[pair]
    if join is None:
        join = (size * unit_vector(rng), speed * unit_vector(rng))
    return DifferenceLines(rng, pair, start, epochs, int(rng.integers(1, 8)), last, join[0], join[1], scratch)


ERAS = {"J2000": J2000 + 3000.3, "JD 625000": 625000.3, "JD 1000000": 1000000.2, "JD 2800000": 2800000.7}


def random_set(seed, scratch):
    """A seeded random set: a few pairs of the tree over a common era, one to three pieces each, one to three
    copies of each piece in two to four kernels."""
    rng = np.random.default_rng(seed)
    era = str(rng.choice(list(ERAS)))
    scale = float(rng.choice([60.0, 3600.0, DAY, 8 * DAY]))
    t0 = (ERAS[era] - J2000) * DAY + rng.uniform(0.0, 1.0) * DAY
    groups = [[(10, 0), (3, 0)], [(399, 3), (301, 3)], [(599, 5), (501, 5), (5, 0)], [(2000001, 10)]]
    pairs = [p for g in groups if rng.random() < 0.6 for p in g if rng.random() < 0.85] or [(399, 3), (301, 3)]
    kernel_count = int(rng.integers(2, 5))
    kinds = [str(rng.choice(["spice", "daf"])) for _ in range(kernel_count)]
    pieces, copies = {}, []
    for pair in pairs:
        t = t0 + rng.uniform(-3.0, 3.0) * scale
        pieces[pair] = []
        for _ in range(int(rng.integers(1, 4))):
            before = pieces[pair][-1] if pieces[pair] else None
            join = before.state(before.last) if before is not None and rng.random() < 0.6 else None
            start = before.last if join is not None else t + rng.choice([1.0, rng.uniform(0.5, 3.0) * scale])
            kind = int(rng.choice([2, 3, 20, 21]))
            length = scale * float(rng.choice([0.25, 0.5, 1.0, 2.0]))
            records = int(rng.integers(4, 30)) if kind != 21 or rng.random() < 0.8 else int(rng.integers(100, 260))
            if kind == 21:
                piece = make_lines(rng, pair, start, length, records, scratch, join=join)
                if "daf" not in kinds:
                    kinds[-1] = "daf"
            else:
                piece = make_chebyshev(rng, kind, pair, start, length, records, int(rng.integers(2, 13)), join=join)
            pieces[pair].append(piece)
            t = piece.last
            for _ in range(int(rng.choice([1, 1, 2, 2, 3]))):
                holders = [k for k, kind_k in enumerate(kinds) if kind == 21 and kind_k == "daf" or kind != 21]
                kernel = int(rng.choice(holders))
                frame = "ECLIPJ2000" if rng.random() < 0.3 else "J2000"
                first, last = piece.first, piece.last
                if rng.random() < 0.4:
                    # A cut, its ends random instants or, as merges cut, record boundaries (type 21: epochs).
                    inside = [x for x in piece.boundaries() if first < x < last]
                    a, b = sorted(rng.choice(inside, 2, replace=False) if len(inside) > 1 and rng.random() < 0.4
                                  else rng.uniform(first, last, 2))
                    first, last = (a, b) if rng.random() < 0.5 else (first, b) if rng.random() < 0.5 else (a, last)
                copies.append(Copy(piece, kernel, frame, float(first), float(last)))
    order = rng.permutation(len(copies))
    copies = [copies[i] for i in order]
    # Every kernel holds a J2000 segment, so that it gives routes as each source path must; kernels left empty go.
    used = sorted({c.kernel for c in copies})
    kinds = [kinds[k] for k in used]
    for c in copies:
        c.kernel = used.index(c.kernel)
    for k in range(len(kinds)):
        held = [c for c in copies if c.kernel == k]
        if all(c.frame != "J2000" for c in held):
            held[int(rng.integers(0, len(held)))].frame = "J2000"
    # A DAF-writer kernel holds one summary record: at most 25 segments, the rest in kernels of their own.
    for k, kind in enumerate(list(kinds)):
        if kind != "daf":
            continue
        held = [c for c in copies if c.kernel == k]
        for extra in range(25, len(held), 25):
            kinds.append("daf")
            for c in held[extra:extra + 25]:
                c.kernel = len(kinds) - 1
    return KernelSet(f"set{seed}", pieces, copies, kinds), era
