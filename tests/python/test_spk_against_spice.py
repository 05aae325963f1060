"""SPK kernels written by spiceypy (spkw02, spkw03, spkw20) in the test's temporary directory, evaluated by the library
(tests/formats/spk_state_probe.cpp: build_spk_evaluator over each pair's whole coverage, and the process-wide
runtime's route query with the kernel its one source path, and again with a copy of it in a data root configured as
the module configures one, where routes that overlap others are dropped) against spiceypy's spkez.

The kernels: types 2, 3 and 20; records of 1 s to a year, near J2000 and at JD 625000 and 2800000; one segment,
several abutting ones, a merged join (a segment that stops inside its last record and the next that starts there), a
segment listed several times by the summary records, and a kernel of 10 s records listing its segment ten times. The
instants: every summary's start and stop and one ulp inside them, record boundaries and one ulp either side, a join
and instants from 3e-5 s to 7.7 s either side of it, random ones; all seeded. Each instant goes to spkez as seconds
past J2000 (ET) and to the library as the split date nearest them, within 1e-11 s, far inside an ulp of the seconds in
every era here ("near J2000" is 3,000 days after it), so no instant crosses a record boundary; within a day of J2000 a
split date's step (2^-53 day) is coarser than the seconds' ulp, an instant there could, and no era goes there.

Every instant inside a summary's span must answer (status 0) within 1e-12 of spkez's state in position and in
velocity, relative to the size of each, and within the state's change over two ulps of ET besides (2.4e-7 s within
34 years of J2000, 7.6e-6 s at JD 2800000, 6.1e-5 s at JD 625000): what two evaluations of the same coefficients
keep, less the rounding of the instant itself, which SPICE's type 20 reader forms a little differently far from
J2000 (its time argument an ulp of ET off the exact one in a quarter of the instants there). The kernels move as
polynomials of the time (Motion), so records agree where they meet: the answer does not hang on which of two records
at a boundary gives it, nor, at a join, on which segment (this library takes the first in file order, SPICE the
last). Past the join a segment's state differs from the next one's by 1e-3 km/s^2 times the time past it squared,
so an answer from the wrong segment shows in the velocity.

The probe's peak resident memory over its own start must stay within the kernel's size plus the block cache's byte
budget: a build reads each word of the file once, however many summaries list it.

The second half asks sets of kernels over a tree of bodies (spk_kernel_sets.py): several pairs with chains (the Earth
relative to the solar-system barycentre through the Earth-Moon barycentre, say) and the routes derived between
siblings; segments of one pair in J2000 and in ECLIPJ2000; type 21 written by the DAF writer; records drawn one by
one, so that an answer from the wrong record, segment or frame shows; two to four kernels at once, configured as
source paths (in a random order; a source path without a J2000 segment must fail the configuration, and the road
goes on without it), as a data root and mixed. Each kernel answers through build_spk_evaluator over its
routes, its ECLIPJ2000 segments (which must not build unless J2000 ones cover them) and a chain; the runtime answers
where a route it registered covers the instant and nowhere without a J2000 segment of each link, and every answer
agrees with spkez as above. Left out of the comparison, and counted: type 20 instants within ulps of a record
boundary where SPICE, choosing from INITJD and INITFR summed in days, picks the other record (this library's choice
from the seconds apart is the nearer to the exact sum).
VELMOR_SPK_SETS=N runs N random sets in place of the 6 in CI.
"""
import math
import os
import random
import shutil
import struct
import subprocess

import numpy as np
import pytest

spice = pytest.importorskip("spiceypy")
import spk_kernel_sets as sets  # noqa: E402  imports spiceypy too

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
J2000 = 2451545.0
DAY = 86400.0
JOIN_CURVATURE = 1e-3  # km/s^2


def probe_path():
    path = os.environ.get("VELMOR_SPK_PROBE") or os.path.join(ROOT, "build", "spk_state_probe")
    if not os.path.exists(path):
        pytest.fail(f"the probe {path} is not built (configure the tests and build target spk_state_probe)")
    return path


class Motion:
    """Position of three polynomials of degree 4 in u = (t - middle) / S over a span [t0, t1] of half-length S, plus an
    optional curvature from time `bend`: about 1e8 km from the center, at some 30 km/s, accelerated by at most 3e-3
    km/s^2 (and less over long spans, where the speed changes by about itself), each derivative smaller again."""

    def __init__(self, rng, t0, t1, bend=None):
        self.tc, self.s = (t0 + t1) / 2, (t1 - t0) / 2
        speed, s = 30.0, self.s
        acceleration = min(3e-3, speed / s)
        jerk = acceleration / max(s, 1e4)
        snap = jerk / max(s, 1e4)
        self.coef = []
        for c in range(3):
            r = [rng.uniform(0.5, 1.0) * rng.choice((-1, 1)) for _ in range(5)]
            self.coef.append([1.5e8 * (0.5 + 0.1 * c) * r[0], speed * s * r[1], acceleration * s ** 2 / 2 * r[2],
                              jerk * s ** 3 / 6 * r[3], snap * s ** 4 / 24 * r[4]])
        self.bend = bend

    def bent(self, bend):
        m = Motion.__new__(Motion)
        m.tc, m.s, m.coef, m.bend = self.tc, self.s, self.coef, bend
        return m

    def derivatives(self, t):
        """Position, velocity and acceleration (km, km/s, km/s^2) at t seconds, in exact-enough floats."""
        u = (t - self.tc) / self.s
        out = []
        for a in self.coef:
            p = sum(ak * u ** k for k, ak in enumerate(a))
            v = sum(k * ak * u ** (k - 1) for k, ak in enumerate(a) if k > 0) / self.s
            acc = sum(k * (k - 1) * ak * u ** (k - 2) for k, ak in enumerate(a) if k > 1) / self.s ** 2
            if self.bend is not None:
                d = t - self.bend
                p, v, acc = p + JOIN_CURVATURE * d * d, v + 2 * JOIN_CURVATURE * d, acc + 2 * JOIN_CURVATURE
            out.append((p, v, acc))
        return out

    def chebyshev(self, mids, radius, n, derivative=False):
        """Chebyshev coefficients per record and axis (shape: records, 3, n; lowest first) of the position (or the
        velocity) over the records [mid - radius, mid + radius], from the polynomials expanded in tau exactly, not
        fitted."""
        mids = np.asarray(mids, dtype=float)
        degree = 6  # the polynomials' 4, and room for the curvature and a derivative
        to_chebyshev = np.array([np.pad(np.polynomial.chebyshev.poly2cheb(np.eye(degree + 1)[k]), (0, degree + 1))
                                 [: degree + 1] for k in range(degree + 1)])
        out = np.zeros((len(mids), 3, n))
        for axis, a in enumerate(self.coef):
            # u = alpha + beta tau, and t - bend = gamma + radius tau.
            alpha, beta = (mids - self.tc) / self.s, radius / self.s
            mono = np.zeros((len(mids), degree + 1))
            for j, aj in enumerate(a):
                for k in range(j + 1):
                    mono[:, k] += aj * math.comb(j, k) * alpha ** (j - k) * beta ** k
            if self.bend is not None:
                gamma = mids - self.bend
                mono[:, 0] += JOIN_CURVATURE * gamma * gamma
                mono[:, 1] += 2 * JOIN_CURVATURE * gamma * radius
                mono[:, 2] += JOIN_CURVATURE * radius * radius
            if derivative:
                mono = np.concatenate([mono[:, 1:] * np.arange(1, degree + 1), np.zeros((len(mids), 1))], axis=1)
                mono /= radius
            cheb = mono @ to_chebyshev
            width = min(n, degree + 1)
            out[:, axis, :width] = cheb[:, :width]
        return out


class Segment:
    def __init__(self, kind, body, motion, first, last, records, intlen, btime=None, initjd=None, initfr=None, n=8):
        self.kind, self.body, self.motion, self.first, self.last = kind, body, motion, first, last
        self.records, self.intlen, self.btime, self.initjd, self.initfr, self.n = (
            records, intlen, btime, initjd, initfr, n)

    def init(self):
        """Seconds past J2000 where record 0 starts, as the readers compute it."""
        if self.kind == 20:
            return (self.initjd - J2000) * DAY + self.initfr * DAY
        return self.btime

    def length(self):
        return self.intlen * DAY if self.kind == 20 else self.intlen

    def write(self, handle):
        m, n = self.motion, self.n
        records = np.arange(self.records)
        if self.kind == 20:
            init, length = self.init(), self.length()
            dscale, tscale = 149597870.7, DAY
            mids = init + (records + 0.5) * length
            velocity = m.chebyshev(mids, length / 2, n, derivative=True) * (tscale / dscale)
            at_mid = np.array([[axis[0] for axis in m.derivatives(t)] for t in mids]) / dscale
            cdata = np.concatenate([velocity, at_mid[:, :, None]], axis=2).ravel()
            spice.spkw20(handle, self.body, 10, "J2000", self.first, self.last, "test", self.intlen, self.records,
                         n - 1, cdata, dscale, tscale, self.initjd, self.initfr)
            return
        mids = self.btime + (records + 0.5) * self.intlen
        rows = m.chebyshev(mids, self.intlen / 2, n)
        if self.kind == 3:
            rows = np.concatenate([rows, m.chebyshev(mids, self.intlen / 2, n, derivative=True)], axis=1)
        writer = spice.spkw02 if self.kind == 2 else spice.spkw03
        writer(handle, self.body, 10, "J2000", self.first, self.last, "test", self.intlen, self.records, n - 1,
               rows.ravel(), self.btime)


def write_kernel(path, segments, listed=1):
    handle = spice.spkopn(path, "test", 0)
    for s in segments:
        s.write(handle)
    spice.spkcls(handle)
    if listed > 1:
        list_first_summary(path, listed)


def list_first_summary(path, times):
    """Makes the first summary record list its first segment `times` times (at most 25), over the same words."""
    with open(path, "r+b") as f:
        head = f.read(1024)
        fward = struct.unpack_from("<i", head, 76)[0]
        f.seek((fward - 1) * 1024)
        record = bytearray(f.read(1024))
        summary = record[24:64]
        struct.pack_into("<d", record, 16, float(times))
        for j in range(times):
            record[24 + 40 * j: 64 + 40 * j] = summary
        f.seek((fward - 1) * 1024)
        f.write(record)


def boundary_instants(segment, rng, count):
    init, length = segment.init(), segment.length()
    picks = sorted(rng.sample(range(1, segment.records), min(count, segment.records - 1)))
    out = []
    for k in picks:
        t = init + k * length
        if segment.first <= t <= segment.last:
            out += [t, math.nextafter(t, -math.inf), math.nextafter(t, math.inf)]
    return out


def segment_instants(segment, rng):
    first, last = segment.first, segment.last
    out = [first, last, math.nextafter(first, math.inf), math.nextafter(last, -math.inf)]
    out += boundary_instants(segment, rng, 8)
    out += [rng.uniform(segment.first, segment.last) for _ in range(8)]
    return [t for t in out if segment.first <= t <= segment.last]


EPOCHS = {"J2000": 2451545.0 + 0.3, "JD 625000": 625000.3, "JD 2800000": 2800000.7}
RECORDS = {"1 s": 1.0, "60 s": 60.0, "1 day": DAY, "1 year": 365.25 * DAY}


def single_segment_cases():
    cases = []
    for epoch_name, jd in EPOCHS.items():
        for record_name, seconds in RECORDS.items():
            for kind in (2, 3, 20):
                cases.append((f"type {kind}, {record_name} records, {epoch_name}", kind, jd, seconds))
    return cases


def make_segment(kind, body, rng, jd, seconds, records, motion=None, inset=(0.0, 0.0), n=8):
    """A segment of `records` records of `seconds` from about `jd`, its span inset into the first and last records by
    the given fractions of a record."""
    if kind == 20:
        initjd = math.floor(jd)
        initfr = jd - initjd
        intlen = seconds / DAY
        init = (initjd - J2000) * DAY + initfr * DAY
        length = intlen * DAY
        btime = None
    else:
        initjd = initfr = None
        intlen = length = seconds
        init = btime = (jd - J2000) * DAY
    first = init + inset[0] * length
    last = init + (records - inset[1]) * length
    if motion is None:
        motion = Motion(rng, init, init + records * length)
    return Segment(kind, body, motion, first, last, records, intlen, btime, initjd, initfr, n)


def run_probe(path, pair_spans, instants, root):
    """The probe's answers: the direct build's states at each instant, the route query's with the kernel as the one
    source path and with a copy of it in the data root `root` (configured as the module does), and its memory."""
    commands = [f"kernel {path}"]
    for (target, center), (s0, s1) in pair_spans.items():
        commands.append(f"build {target} {center} {float(s0)!r} {float(s1)!r}")
        commands += [f"at {float(t)!r}" for t in instants[(target, center)]]
    for configure in (f"configure {path}", f"configure_root {root}"):
        commands.append(configure)
        for (target, center) in pair_spans:
            commands += [f"query {target} {center} {float(t)!r}" for t in instants[(target, center)]]
    commands.append("memory")
    # Run away from any "data" or "../data" that packaged data would add as roots.
    out = subprocess.run([probe_path()], input="\n".join(commands) + "\n", capture_output=True, text=True,
                         check=True, cwd=os.path.dirname(root)).stdout.split("\n")
    lines = iter(out)
    assert next(lines) == "kernel 1"
    direct, routed, rooted = {}, {}, {}
    for pair in pair_spans:
        assert next(lines) == "build 1", pair
        direct[pair] = [next(lines).split()[1:] for _ in instants[pair]]
    for answers in (routed, rooted):
        assert next(lines) == "configure 1"
        for pair in pair_spans:
            answers[pair] = [next(lines).split()[1:] for _ in instants[pair]]
    memory = [int(x) for x in next(lines).split()[1:]]
    return direct, routed, rooted, memory


def check_kernel(tmp_path, name, segments, listed=1, extra=()):
    path = str(tmp_path / f"{name.replace(' ', '_').replace(',', '')}.bsp")
    write_kernel(path, segments, listed)
    rng = random.Random(name)
    spans, instants, motions = {}, {}, {}
    for s in segments:
        pair = (s.body, 10)
        lo, hi = spans.get(pair, (s.first, s.last))
        spans[pair] = (min(lo, s.first), max(hi, s.last))
        instants.setdefault(pair, []).extend(segment_instants(s, rng))
        motions.setdefault(pair, []).append(s)
    for pair, t in extra:
        instants[pair].append(t)
    root = tmp_path / "away" / "data"
    root.mkdir(parents=True)
    shutil.copy(path, root / "kernel.bsp")
    direct, routed, rooted, memory = run_probe(path, spans, instants, str(root))
    spice.furnsh(path)
    failures = []
    try:
        for pair, times in instants.items():
            for road, answers in (("build_spk_evaluator", direct[pair]), ("route query", routed[pair]),
                                  ("route query of a data root", rooted[pair])):
                for t, answer in zip(times, answers):
                    failure = compare(pair, t, answer, motions[pair])
                    if failure:
                        failures.append(f"{road} {pair[0]}/{pair[1]} at {t!r}: {failure}")
    finally:
        spice.unload(path)
    peak_kb, start_kb, file_bytes, budget = memory
    if (peak_kb - start_kb) * 1024 > file_bytes + budget:
        failures.insert(0, f"peak memory {peak_kb - start_kb} KiB over the probe's start: more than the kernel "
                        f"({file_bytes} bytes) and the block cache's budget ({budget} bytes)")
    assert not failures, f"{len(failures)} failures:\n" + "\n".join(failures[:20])


def compare(pair, t, answer, segments):
    if answer[0] != "0":
        return f"status {answer[0]}"
    got = [float(x) for x in answer[1:]]
    state, _ = spice.spkez(pair[0], t, "J2000", "NONE", pair[1])
    position, velocity = np.array(state[:3]), np.array(state[3:])
    dr = np.linalg.norm(np.array(got[:3]) - position)
    dv = np.linalg.norm(np.array(got[3:]) - velocity)
    holding = [s for s in segments if s.first <= t <= s.last]
    acceleration = max(np.linalg.norm([axis[2] for axis in s.motion.derivatives(t)]) for s in holding)
    rounding = 2 * math.ulp(t)
    tol_r = 1e-12 * np.linalg.norm(position) + np.linalg.norm(velocity) * rounding
    tol_v = 1e-12 * np.linalg.norm(velocity) + acceleration * rounding
    if dr > tol_r or dv > tol_v:
        return f"{dr:.3g} km (allowed {tol_r:.3g}) and {dv:.3g} km/s (allowed {tol_v:.3g}) from spkez"
    return None


@pytest.mark.parametrize("name,kind,jd,seconds", single_segment_cases(), ids=lambda x: str(x))
def test_one_segment(tmp_path, name, kind, jd, seconds):
    rng = random.Random(name)
    # Spans inset into the first and last records for half the cases: a segment need not start on a record's start.
    inset = (0.3, 0.4) if rng.random() < 0.5 else (0.0, 0.0)
    check_kernel(tmp_path, name, [make_segment(kind, 2000001, rng, jd, seconds, 40, inset=inset, n=rng.randint(7, 12))])


@pytest.mark.parametrize("kind", (2, 3, 20))
def test_abutting_segments(tmp_path, kind):
    """Six segments of one pair and one motion, each from the start of its first record to the start of the next
    segment's (its records reach a record past it)."""
    rng = random.Random(kind)
    jd, seconds, records = EPOCHS["JD 2800000"], 60.0, 20
    motion = make_segment(kind, 2000002, rng, jd, seconds, records * 6 + 1).motion
    segments = [make_segment(kind, 2000002, rng, jd + i * records * seconds / DAY, seconds, records + 1,
                             motion=motion) for i in range(6)]
    for before, after in zip(segments, segments[1:]):
        before.last = after.first
    check_kernel(tmp_path, f"abutting type {kind}", segments)


@pytest.mark.parametrize("kind", (2, 3, 20))
@pytest.mark.parametrize("epoch", ("J2000", "JD 625000"))
def test_merged_join(tmp_path, kind, epoch):
    """Segment A stops inside its last record, 24 s before that record's end; B starts there, its motion A's plus a
    curvature from the join. Instants from 3e-5 s to 7.7 s either side of the join answer from A before it and from B
    after it."""
    rng = random.Random(f"{kind} {epoch}")
    seconds = 60.0
    a = make_segment(kind, 2000003, rng, EPOCHS[epoch], seconds, 30, inset=(0.0, 0.4))
    join = a.last
    b_start = EPOCHS[epoch] + (29 * seconds + 20.0) / DAY  # B's first record holds the join
    b = make_segment(kind, 2000003, rng, b_start, seconds, 30, motion=a.motion.bent(join))
    b.first = join
    nearby = [join + s * d for d in (3e-5, 1e-3, 0.1, 1.0, 7.7) for s in (-1, 1)]
    check_kernel(tmp_path, f"join type {kind} {epoch}", [a, b], extra=[((2000003, 10), t) for t in nearby])


@pytest.mark.parametrize("kind", (2, 20))
def test_segment_listed_several_times(tmp_path, kind):
    rng = random.Random(kind)
    check_kernel(tmp_path, f"listed type {kind}", [make_segment(kind, 2000004, rng, EPOCHS["J2000"], 3600.0, 50)],
                 listed=5)


def test_large_kernel_listing_its_segment_ten_times(tmp_path):
    """10 s records of 8 coefficients a component over 13 days (24 MB), listed ten times: a build that read the
    segment once per summary would hold 240 MB."""
    rng = random.Random(10)
    check_kernel(tmp_path, "large listed ten times", [make_segment(2, 2000005, rng, EPOCHS["J2000"], 10.0, 115000)],
                 listed=10)


@pytest.mark.parametrize("kind", (2, 3, 20))
def test_instants_just_before_a_block_line(tmp_path, kind):
    """The route query builds blocks of 32 days from JD 0; an instant up to half an ulp of the date (2e-5 s) before
    a line (JD 2451552, 604800 s past J2000), whose date rounds onto the line, answers from the block before it."""
    rng = random.Random(f"block line {kind}")
    segment = make_segment(kind, 2000007, rng, 2451551.5, 3600.0, 48)
    line = (2451552.0 - J2000) * DAY
    nearby = [line, math.nextafter(line, -math.inf), line - 1e-6, line - 1.9e-5, math.nextafter(line, math.inf)]
    check_kernel(tmp_path, f"block line type {kind}", [segment], extra=[((2000007, 10), t) for t in nearby])


ROADS = ("source paths", "data root", "mixed")
REFUSED = "configurations refused for a source path without a J2000 segment"


def copy_instants(copy, rng):
    """A copy's first and last instants and one ulp inside them, up to three record boundaries (type 21: epochs)
    of its piece inside it and one ulp either side, and three random instants."""
    first, last = copy.first, copy.last
    out = [first, last, math.nextafter(first, math.inf), math.nextafter(last, -math.inf)]
    inside = [b for b in copy.piece.boundaries() if first <= b <= last]
    for b in (rng.choice(inside, min(3, len(inside)), replace=False) if inside else []):
        out += [b, math.nextafter(b, -math.inf), math.nextafter(b, math.inf)]
    out += list(rng.uniform(first, last, 3))
    return [float(t) for t in out if first <= t <= last]


def piece_instants(pieces):
    """Instants about the joins between a pair's pieces (3e-5 s to a second either side, scaled down for short
    records) and in the gaps between them."""
    out = []
    for before, after in zip(pieces, pieces[1:]):
        if after.first == before.last:
            scale = min(1.0, (before.last - before.first) / 8)
            out += [before.last + s * d * scale for d in (3e-5, 1e-3, 0.1, 1.0) for s in (-1, 1)]
        elif after.first > before.last:
            out.append((before.last + after.first) / 2)
    return out


def query_pairs(ks, rng, chains):
    """The set's pairs, the pairs derived between them, and `chains` other pairs of the bodies present, then apart
    `chains` pairs of the Earth or the Moon with another body: the runtime composes those from the barycentre and
    the Earth-Moon mass ratio, which the set's Earth and Moon do not keep, so only build_spk_evaluator asks them."""
    direct = sorted(ks.pieces)
    derived = [(a, b) for center, p in sets.PRINCIPAL.items() if (p, center) in ks.pieces
               for b, c in direct if c == center and b != p for a, b in ((p, b), (b, p))]
    bodies = sorted({b for pair in direct for b in pair})
    others = [(a, b) for a in bodies for b in bodies if a != b and (a, b) not in direct and (a, b) not in derived]
    moon = [pair for pair in others if {399, 301} & set(pair)]
    others = [pair for pair in others if pair not in moon]

    def pick(pool):
        return [pool[i] for i in rng.choice(len(pool), min(chains, len(pool)), replace=False)] if pool else []
    return direct + derived + pick(others), pick(moon)


class Oracle:
    """spkez's states of every kernel of the set, loaded together, and the tolerance of a comparison."""

    def __init__(self, ks):
        self.ks, self.cache = ks, {}

    def state(self, pair, t):
        key = (pair, t)
        if key not in self.cache:
            try:
                s, _ = spice.spkez(pair[0], t, "J2000", "NONE", pair[1])
                self.cache[key] = np.array(s)
            except spice.utils.exceptions.SpiceyError:
                self.cache[key] = None
        return self.cache[key]

    def holds(self, pair, t, frame=None, kernel=None):
        return any(c.pair == pair and c.holds(t) and (frame is None or c.frame == frame) and
                   (kernel is None or c.kernel == kernel) for c in self.ks.copies)

    def rules_differ(self, pair, t):
        """Whether spkez answers t from another record than this library (type 20 within ulps of a boundary)."""
        return any(p.spice_picks_another_record(t) for link, _ in sets.chain_links(*pair)
                   for p in self.ks.pieces.get(link, []) if p.first <= t <= p.last)

    def compare(self, pair, t, answer):
        """None when `answer` (a probe's state line) agrees with spkez; else what differs."""
        if answer[0] != "0":
            return f"status {answer[0]}"
        state = self.state(pair, t)
        if state is None:
            return "an answer where spkez has none"
        got = np.array([float(x) for x in answer[1:]])
        links = sets.chain_links(*pair)
        # Rounding grows with the states summed, not with their sum.
        r = np.linalg.norm(state[:3]) + sum(np.linalg.norm(self.state(link, t)[:3]) for link, _ in links)
        v = np.linalg.norm(state[3:]) + sum(np.linalg.norm(self.state(link, t)[3:]) for link, _ in links)
        a = sum(max(p.acceleration for p in self.ks.pieces[link] if p.first <= t <= p.last) for link, _ in links)
        rounding = 2 * math.ulp(t)
        dr, dv = np.linalg.norm(got[:3] - state[:3]), np.linalg.norm(got[3:] - state[3:])
        tol_r, tol_v = 1e-12 * r + v * rounding, 1e-12 * v + a * rounding
        if dr > tol_r or dv > tol_v:
            return f"{dr:.3g} km (allowed {tol_r:.3g}) and {dv:.3g} km/s (allowed {tol_v:.3g}) from spkez"
        return None


def covered(copies, s, e):
    """Whether the copies' spans cover [s, e], gaps of up to 1e-6 s bridged, as the chain search asks."""
    v, grown = s, True
    while grown and v < e - 1e-6:
        grown = False
        for c in copies:
            if c.first <= v + 1e-6 and c.last > v:
                v, grown = c.last, True
    return v >= e - 1e-6


def configure_command(ks, root, paths):
    """The probe's command configuring the kernels `paths` as source paths, with `root` (unless None) the data root."""
    named = [ks.paths[k] for k in paths]
    return " ".join(["configure"] + named if root is None else ["configure_root", str(root)] + named)


def check_set(tmp_path, ks, seed, chains=2, builds_per_kernel=12, per_pair=60):
    """Every road against spkez: build_spk_evaluator on each kernel over each of its routes, each of its ECLIPJ2000
    segments and a chain, and the route query with the kernels as source paths (in a random order), as a data root
    and mixed (some source paths, the rest a data root). Returns the counts of instants checked by road."""
    rng = np.random.default_rng(seed)
    ks.write(str(tmp_path))
    oracle = Oracle(ks)
    pairs, built_only = query_pairs(ks, rng, chains)
    own = {pair: [t for c in ks.copies if c.pair == pair for t in copy_instants(c, rng)] +
           piece_instants(ks.pieces[pair]) for pair in ks.pieces}
    instants = {}
    for pair in pairs + built_only:
        pool = sorted(set(own[pair] if pair in own else
                          [t for link, _ in sets.chain_links(*pair) for t in own.get(link, [])]))
        instants[pair] = [pool[i] for i in sorted(rng.choice(len(pool), min(per_pair, len(pool)), replace=False))]

    def j2000_everywhere(pair, t, kernel=None):
        return all(oracle.holds(link, t, "J2000", kernel) for link, _ in sets.chain_links(*pair))

    commands, expected = [], []
    for k, path in enumerate(ks.paths):
        commands.append(f"kernel {path}")
        expected.append(("kernel", None))
        windows = ks.routes(k) + [(c.pair, c.first, c.last) for c in ks.kernel_copies(k) if c.frame != "J2000"]
        for pair in pairs + built_only:
            links = [link for link, _ in sets.chain_links(*pair)]
            if pair in ks.pieces or not all(link in ks.pieces for link in links):
                continue
            spans = [[c for c in ks.kernel_copies(k) if c.pair == link and c.frame == "J2000"] for link in links]
            if all(spans):
                s, e = max(c[0].first for c in spans), min(c[0].last for c in spans)
                if e > s:
                    windows.append((pair, s, e))
                    break
        for pair, s, e in [windows[i] for i in sorted(rng.choice(len(windows), min(builds_per_kernel,
                                                                                     len(windows)), replace=False))]:
            built = all(covered([c for c in ks.kernel_copies(k) if c.pair == link and c.frame == "J2000"], s, e)
                        for link, _ in sets.chain_links(*pair))
            inside = [t for t in instants.get(pair, own.get(pair, [])) if s <= t <= e]
            inside = [s, e] + [inside[i] for i in rng.choice(len(inside), min(12, len(inside)), replace=False)]
            commands.append(f"build {pair[0]} {pair[1]} {float(s)!r} {float(e)!r}")
            expected.append(("build", (k, pair, s, e, built)))
            for t in inside:
                commands.append(f"at {float(t)!r}")
                expected.append(("at", (k, pair, float(t), built and j2000_everywhere(pair, t, k))))
    order = [int(k) for k in rng.permutation(len(ks.paths))]
    split = int(rng.integers(1, len(order))) if len(order) > 1 else 1
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    roads = {"source paths": (order, [], None), "data root": ([], order, tmp_path / "all" / "data"),
             "mixed": (order[:split], order[split:], tmp_path / "mixed" / "data")}
    for road, (paths, rooted, root) in roads.items():
        if root is not None:
            root.mkdir(parents=True)
            for k in rooted:
                shutil.copy(ks.paths[k], root)
        # A source path that gives no route (all its segments in ECLIPJ2000) fails the configuration, leaving the
        # runtime as it was; the road then goes on without it.
        refused = [k for k in paths if not ks.routes(k)]
        if refused:
            commands.append(configure_command(ks, root, paths))
            expected.append(("refused", road))
            paths = [k for k in paths if k not in refused]
            if not paths and root is None:
                continue
        commands.append(configure_command(ks, root, paths))
        expected.append(("configure", road))
        routes = sets.registered_routes(ks, paths, rooted)
        for pair in pairs:
            builtin = root is not None and pair[0] in sets.BUILTIN_BODIES and pair[1] in sets.BUILTIN_BODIES
            for t in instants[pair]:
                must = any(r[0] == pair and r[1] <= t <= r[2] and r[3] for r in routes)
                commands.append(f"query {pair[0]} {pair[1]} {float(t)!r}")
                expected.append(("query", (road, pair, t, must, not j2000_everywhere(pair, t) and not builtin,
                                           builtin and not must)))
    env = {k: v for k, v in os.environ.items() if k != "VELMOR_DATA_ROOT"}
    out = subprocess.run([probe_path()], input="\n".join(commands) + "\n", capture_output=True, text=True,
                         check=True, cwd=cwd, env=env).stdout.split("\n")
    for path in ks.paths:
        spice.furnsh(path)
    failures = []
    counts = {"build_spk_evaluator": 0, **{road: 0 for road in ROADS}, "type 20 records SPICE picks otherwise": 0}
    refusals = sum(what == "refused" for what, _ in expected)
    try:
        for line, (what, e) in zip(out, expected):
            answer = line.split()[1:]
            if what in ("kernel", "configure", "refused"):
                if answer != (["0"] if what == "refused" else ["1"]):
                    failures.append(f"{what} {e}: {line}")
            elif what == "build":
                k, pair, s, e_, built = e
                where = f"build_spk_evaluator of kernel {k} {pair[0]}/{pair[1]} over [{float(s)!r}, {float(e_)!r}]"
                if answer != [("1" if built else "0")]:
                    failures.append(f"{where}: {line}, {'built' if built else 'not built'} expected")
            elif what == "at":
                k, pair, t, must = e
                if must and oracle.rules_differ(pair, t):
                    counts["type 20 records SPICE picks otherwise"] += 1
                    continue
                counts["build_spk_evaluator"] += 1
                if must or answer[0] == "0":
                    failure = oracle.compare(pair, t, answer) if must else "an answer where no J2000 segment is"
                    if failure:
                        failures.append(f"{where} at {t!r}: {failure}")
            else:
                road, pair, t, must, must_not, unchecked = e
                if oracle.rules_differ(pair, t):
                    counts["type 20 records SPICE picks otherwise"] += 1
                    continue
                counts[road] += 1
                where = f"route query ({road}) {pair[0]}/{pair[1]} at {t!r}"
                if must_not and answer[0] == "0":
                    failures.append(f"{where}: an answer where no J2000 segment of a link is")
                elif must or (answer[0] == "0" and not unchecked):
                    failure = oracle.compare(pair, t, answer)
                    if failure:
                        failures.append(f"{where}: {failure}")
    finally:
        for path in ks.paths:
            spice.unload(path)
    assert len(out) >= len(expected), f"the probe stopped after {len(out)} of {len(expected)} answers"
    assert not failures, f"{len(failures)} failures of {sum(counts.values())} instants:\n" + "\n".join(failures[:20])
    return {**counts, REFUSED: refusals}


def one_piece(rng, kind, pair, start, scratch, records=12, length=3600.0, join=None, **stop):
    if kind == 21:
        return sets.make_lines(rng, pair, start, length, records, scratch, join=join, **stop)
    return sets.make_chebyshev(rng, kind, pair, start, length, records, 8, join=join, **stop)


def frame_case(name, scratch):
    """The kernels of one case of segments in J2000 beside segments in ECLIPJ2000."""
    rng = np.random.default_rng(len(name))
    t0 = 1.0e8
    kind = {"ecliptic first": 2, "Earth-Moon links": 3, "abutting": 20}[name]
    if name == "ecliptic first":
        a = one_piece(rng, kind, (2000001, 10), t0, scratch)
        pieces = {(2000001, 10): [a]}
        copies = [sets.Copy(a, 0, "ECLIPJ2000", a.first, a.last), sets.Copy(a, 0, "J2000", a.first, a.last)]
    elif name == "Earth-Moon links":
        earth, moon = one_piece(rng, kind, (399, 3), t0, scratch), one_piece(rng, kind, (301, 3), t0, scratch)
        pieces = {(399, 3): [earth], (301, 3): [moon]}
        copies = [sets.Copy(earth, 0, "ECLIPJ2000", earth.first, earth.last),
                  sets.Copy(moon, 0, "J2000", moon.first, moon.last),
                  sets.Copy(earth, 0, "J2000", earth.first, earth.last)]
    else:
        a = one_piece(rng, kind, (2000001, 10), t0, scratch)
        b = one_piece(rng, kind, (2000001, 10), a.last, scratch, join=a.state(a.last))
        pieces = {(2000001, 10): [a, b]}
        copies = [sets.Copy(b, 0, "ECLIPJ2000", b.first, b.last), sets.Copy(a, 0, "J2000", a.first, a.last),
                  sets.Copy(b, 1, "ECLIPJ2000", b.first, b.last)]
    kinds = ["spice"] * (1 + max(c.kernel for c in copies))
    return sets.KernelSet(name.replace(" ", "_").replace("-", "_"), pieces, copies, kinds)


@pytest.mark.parametrize("name", ("ecliptic first", "Earth-Moon links", "abutting"))
def test_segments_of_another_frame_never_answer(tmp_path, name):
    """Segments in ECLIPJ2000 beside J2000 ones, written by spkw02, spkw03 and spkw20: J2000 and ECLIPJ2000 segments
    of one pair overlapping, the ecliptic one first in the file; the same for the Earth relative to the Earth-Moon
    barycentre, with the Moon's segment and the routes derived between them; an ECLIPJ2000 segment abutting a J2000
    one, and a second kernel holding only a copy of the ecliptic one (a source path without routes, which fails the
    configuration). J2000 spans answer as spkez does on every road, ECLIPJ2000 spans not at all."""
    check_set(tmp_path, frame_case(name, str(tmp_path)), 44, chains=3)


def linear_segment(handle, target, center, first, last, position, velocity):
    """One type 2 record over [first, last]: position + velocity x (t - midpoint), km and km/s."""
    radius = (last - first) / 2
    coef = [c for p, v in zip(position, velocity) for c in (p, v * radius, 0.0)]
    spice.spkw02(handle, target, center, "J2000", first, last, "linear", last - first, 1, 2, coef, first)


def test_coverage_rounding_past_a_span_leaves_the_instant_to_other_kernels(tmp_path):
    """Kernel a holds the Sun, the Jupiter barycentre and Jupiter from t1 - 2e6 s to t1 + 1e6 s, and Io relative to
    the barycentre (5) from t1 - 1e6 s to t1 (t1 = 1e8 s); kernel b holds Io over the whole span, moving otherwise.
    A route's coverage is its span's bounds moved outward to Julian dates (a few 1e-5 s here), so a's direct and
    derived (Io from Jupiter) routes of Io cover instants just outside its span where no segment of a answers: each
    there is outside the route and left to b, directly or composed, in either order of the source paths, as spkez
    answers from b."""
    t1 = 1.0e8
    a, b = str(tmp_path / "a.bsp"), str(tmp_path / "b.bsp")
    handle = spice.spkopn(a, "a", 0)
    for target, center, position in ((10, 0, 1e6), (5, 0, 7.8e8), (599, 5, 1e3)):
        linear_segment(handle, target, center, t1 - 2e6, t1 + 1e6, (position, 0.0, 0.0), (0.0, 0.0, 0.0))
    linear_segment(handle, 501, 5, t1 - 1e6, t1, (4.2e5, 0.0, 0.0), (0.0, 0.0, 0.0))
    spice.spkcls(handle)
    handle = spice.spkopn(b, "b", 0)
    linear_segment(handle, 501, 5, t1 - 2e6, t1 + 1e6, (4.2e5, 0.0, 0.0), (0.0, 17.0, 0.0))
    spice.spkcls(handle)
    instants = [bound + s * d for bound, s in ((t1 - 1e6, -1), (t1, 1)) for d in (1e-6, 1e-5, 2e-5, 3e-5)]
    commands = []
    for order in ((a, b), (b, a)):
        commands.append("configure " + " ".join(order))
        commands += [f"query 501 5 {t!r}" for t in instants]
    env = {k: v for k, v in os.environ.items() if k != "VELMOR_DATA_ROOT"}
    out = subprocess.run([probe_path()], input="\n".join(commands) + "\n", capture_output=True, text=True,
                         check=True, cwd=tmp_path, env=env).stdout.split("\n")
    answers = iter(out)
    spice.furnsh(a)
    spice.furnsh(b)
    failures = []
    try:
        for order in ("a b", "b a"):
            assert next(answers) == "configure 1", order
            for t in instants:
                answer = next(answers).split()[1:]
                state, _ = spice.spkez(501, t, "J2000", "NONE", 5)
                if answer[0] != "0":
                    failures.append(f"source paths {order}, 501/5 at {t!r}: status {answer[0]}")
                elif np.linalg.norm(np.array([float(x) for x in answer[1:]]) - np.array(state)) > 1e-9:
                    failures.append(f"source paths {order}, 501/5 at {t!r}: {answer[1:]}, spkez {list(state)}")
    finally:
        spice.unload(a)
        spice.unload(b)
    assert not failures, "\n".join(failures)


STOP_ERAS = {"within a day of J2000": -40000.0, "J2000": 2.0e8, "JD 625000": (625000.3 - J2000) * DAY,
             "JD 1000000": (1000000.2 - J2000) * DAY, "JD 2800000": (2800000.7 - J2000) * DAY}


@pytest.mark.parametrize("era", STOP_ERAS)
def test_type21_stop_on_an_interior_epoch(tmp_path, era):
    """Type 21 segments (the DAF writer's) stopping on an epoch that lines past the stop follow, as SPKW21 allows:
    the stop instant answers, from the next line, as spkez does from the line ending there (the lines agree there),
    on every road; and so does every other instant of the segments. Twenty segments of lines of 1 s to an hour."""
    rng = np.random.default_rng(21)
    pieces, copies = {}, []
    for k in range(1, 21):
        pair = (2000000 + k, 10)
        length = float(rng.choice([1.0, 60.0, 3600.0])) * rng.uniform(0.5, 1.0)
        piece = one_piece(rng, 21, pair, STOP_ERAS[era] + 20 * length * k, str(tmp_path), records=8, length=length,
                          stop="interior epoch")
        pieces[pair] = [piece]
        copies.append(sets.Copy(piece, k % 2, "J2000", piece.first, piece.last))
    check_set(tmp_path, sets.KernelSet("stops", pieces, copies, ["daf", "daf"]), 21, chains=0)


RANDOM_SETS = int(os.environ.get("VELMOR_SPK_SETS", "6"))


@pytest.mark.parametrize("seed", range(RANDOM_SETS))
def test_random_kernel_sets(tmp_path, seed):
    """Seeded random sets of kernels (spk_kernel_sets.random_set); VELMOR_SPK_SETS=N runs N of them (6 in CI)."""
    ks, era = sets.random_set(seed, str(tmp_path))
    counts = check_set(tmp_path, ks, seed)
    print(f"set {seed} ({era}, {len(ks.paths)} kernels, {len(ks.copies)} segments): "
          + ", ".join(f"{road} {n}" for road, n in counts.items()))
