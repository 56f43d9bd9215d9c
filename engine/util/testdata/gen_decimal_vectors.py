#!/usr/bin/env python3
"""Writes decimal_vectors.txt: expected results of the engine's Decimal, computed with Python's
exact `decimal` and `fractions` arithmetic.

The rules reproduced here are the Decimal type's own:
  * a value is sign * mantissa / 10^scale, mantissa below 2^96, scale 0..28, no negative zero;
  * a result that needs more digits than fit is rounded half to even at the largest scale (never
    above its natural one) at which it fits; none fits means overflow;
  * addition/subtraction: a zero operand leaves the other as it stands, else the larger scale;
  * multiplication: natural scale is the sum of the scales;
  * division: the exact quotient at the smallest scale >= max(sa - sb, 0) where it is exact and
    fits, else rounded at the largest scale that fits;
  * parsing keeps the written fraction digits (scientific: minus the exponent) as the scale.

Line format (fields separated by one space):
  parse TEXT RESULT|ERR          plain notation
  sci TEXT RESULT|ERR            scientific notation (exponent required)
  add|sub|mul|div A B RESULT|NONE
  round MODE PLACES A RESULT     MODE one of trunc, half_away, half_even, ceil, floor
  rescale A SCALE RESULT|NONE    exact scale, lowered half to even
  cmp A B -1|0|1
  norm A RESULT
  i64 A RESULT|NONE              integer part, truncated
  dbl REPR RESULT|NONE           conversion of the double whose shortest text is REPR

Usage: gen_decimal_vectors.py [output path]   (default: decimal_vectors.txt beside this script)
"""

import decimal
import os
import random
import re
import sys
from fractions import Fraction

MAX = (1 << 96) - 1
MAX_SCALE = 28

# The two grammars: plain notation, and scientific notation (exponent required).
PLAIN = re.compile(r"^[+-]?(\d+\.?\d*|\.\d+)$")
SCIENTIFIC = re.compile(r"^[+-]?(?:\d+\.?\d*|\.\d+)[eE]([+-]?\d+)$")

decimal.getcontext().prec = 200
decimal.getcontext().Emax = 999999
decimal.getcontext().Emin = -999999


class Dec:
    __slots__ = ("neg", "mant", "scale")

    def __init__(self, neg, mant, scale):
        assert 0 <= mant <= MAX and 0 <= scale <= MAX_SCALE
        self.neg = neg and mant != 0
        self.mant = mant
        self.scale = scale

    def value(self):
        v = Fraction(self.mant, 10 ** self.scale)
        return -v if self.neg else v

    def text(self):
        digits = str(self.mant)
        if self.scale > 0:
            digits = digits.rjust(self.scale + 1, "0")
            digits = digits[: -self.scale] + "." + digits[-self.scale :]
        return ("-" if self.neg else "") + digits

    def is_zero(self):
        return self.mant == 0


def round_magnitude(mag, mode, neg):
    """Rounds a non-negative Fraction to an integer under `mode` (sign given for ceil/floor)."""
    q, r = divmod(mag.numerator, mag.denominator)
    if r == 0:
        return q
    twice = 2 * r
    den = mag.denominator
    if mode == "trunc":
        up = False
    elif mode == "half_away":
        up = twice >= den
    elif mode == "half_even":
        up = twice > den or (twice == den and q % 2 == 1)
    elif mode == "ceil":
        up = not neg
    elif mode == "floor":
        up = neg
    else:
        raise ValueError(mode)
    return q + 1 if up else q


def fit(value, natural_scale, mode="half_even"):
    """The representable Decimal for an exact value whose natural scale is given, or None."""
    neg = value < 0
    mag = -value if neg else value
    top = max(0, min(natural_scale, MAX_SCALE))
    for s in range(top, -1, -1):
        q = round_magnitude(mag * 10 ** s, mode, neg)
        if q <= MAX:
            return Dec(neg, q, s)
    return None


def natural_scale_of(text):
    return -decimal.Decimal(text).as_tuple().exponent


def parse(text):
    d = decimal.Decimal(text)
    return fit(Fraction(d), natural_scale_of(text))


def add(a, b):
    if b.is_zero():
        return a
    if a.is_zero():
        return b
    return fit(a.value() + b.value(), max(a.scale, b.scale))


def neg(a):
    return Dec(not a.neg, a.mant, a.scale)


def sub(a, b):
    return add(a, neg(b))


def mul(a, b):
    return fit(a.value() * b.value(), a.scale + b.scale)


def div(a, b):
    if b.is_zero():
        return None
    q = a.value() / b.value()
    negative = q < 0
    mag = -q if negative else q
    for s in range(max(a.scale - b.scale, 0), MAX_SCALE + 1):
        scaled = mag * 10 ** s
        if scaled.denominator == 1:
            if scaled.numerator <= MAX:
                return Dec(negative, scaled.numerator, s)
            break
    return fit(q, MAX_SCALE)


def round_dp(a, places, mode):
    if a.scale <= places:
        return a
    mag = abs(a.value()) * 10 ** places
    return Dec(a.neg, round_magnitude(mag, mode, a.neg), places)


def rescale(a, scale):
    if scale > MAX_SCALE:
        return None
    if scale <= a.scale:
        return round_dp(a, scale, "half_even")
    m = a.mant * 10 ** (scale - a.scale)
    return Dec(a.neg, m, scale) if m <= MAX else None


def normalize(a):
    m, s = a.mant, a.scale
    if m == 0:
        return Dec(False, 0, 0)
    while s > 0 and m % 10 == 0:
        m //= 10
        s -= 1
    return Dec(a.neg, m, s)


def to_i64(a):
    whole = a.mant // 10 ** a.scale
    v = -whole if a.neg else whole
    return v if -(1 << 63) <= v < (1 << 63) else None


def cmp(a, b):
    x, y = a.value(), b.value()
    return (x > y) - (x < y)


def from_double(x):
    if x != x or x in (float("inf"), float("-inf")):
        return None
    if x == 0:
        return Dec(False, 0, 0)
    r = repr(x)
    if r.endswith(".0"):  # repr marks integral floats; the shortest digits carry no fraction
        r = r[:-2]
    return fit(Fraction(decimal.Decimal(r)), natural_scale_of(r))


def show(d):
    return "NONE" if d is None else d.text()


# ---------------------------------------------------------------- operands

rng = random.Random(20261216)

EDGE_MANTISSAS = [
    0, 1, 5, 9, 10, 15, 25, 99, 100, 12345,
    (1 << 32) - 1, 1 << 32, (1 << 63) - 1, 1 << 63, (1 << 64) - 1, 1 << 64,
    10 ** 19, 10 ** 28 - 1, 10 ** 28, MAX // 10, MAX // 2, MAX - 1, MAX,
]


def random_dec():
    kind = rng.random()
    if kind < 0.15:
        mant = rng.choice(EDGE_MANTISSAS)
        scale = rng.choice([0, 0, 1, 2, 14, 27, 28, rng.randint(0, 28)])
    elif kind < 0.55:
        mant = rng.randint(0, 10 ** rng.randint(1, 8))
        scale = rng.randint(0, 6)
    elif kind < 0.8:
        mant = rng.randint(0, 10 ** rng.randint(8, 20))
        scale = rng.randint(0, 28)
    else:
        mant = rng.randint(0, MAX)
        scale = rng.randint(0, 28)
    return Dec(rng.random() < 0.4, mant, scale)


def tie_dec(places):
    """A value whose digit just past `places` is 5 followed by zeros (or not, sometimes)."""
    head = rng.randint(0, 10 ** rng.randint(0, 8))
    extra = rng.randint(0, 3)
    tail = 5 * 10 ** extra if rng.random() < 0.7 else 5 * 10 ** extra + rng.randint(1, 9)
    scale = places + 1 + extra
    if scale > MAX_SCALE:
        return random_dec()
    mant = head * 10 ** (1 + extra) + tail
    if mant > MAX:
        return random_dec()
    return Dec(rng.random() < 0.5, mant, scale)


def main():
    out_path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "decimal_vectors.txt")
    lines = ["# Generated by gen_decimal_vectors.py; do not edit. Format described in the script."]

    # Parsing: values written by the type itself, with trailing zeros, signs, long fractions,
    # the 96-bit edge, and a few texts that must fail.
    parse_texts = set()
    for _ in range(250):
        parse_texts.add(random_dec().text())
    parse_texts.update([
        "0", "-0", "+0", "0.000", "-0.00", "007", "+7.50", ".5", "5.", "-.25",
        "79228162514264337593543950335", "-79228162514264337593543950335",
        "79228162514264337593543950336", "79228162514264337593543950335.4",
        "79228162514264337593543950335.5", "7922816251426433759354395033.55",
        "7922816251426433759354395033.45", "7922816251426433759354395033.451",
        "0.0000000000000000000000000001", "0.00000000000000000000000000005",
        "0.00000000000000000000000000015", "0.00000000000000000000000000025",
        "0.000000000000000000000000000250000000001", "-0.00000000000000000000000000005",
        "1.23456789012345678901234567890123456789", "99999999999999999999999999999.9",
        "9999999999999999999999999999.99", "0.99999999999999999999999999995",
        "1" + "0" * 28, "1" + "0" * 29, "0." + "0" * 60 + "1", "1" * 70,
        "1,5", "abc", "1.2.3", "--1", "1e3", "+", "-", ".", "0x10", "1_000",
    ])
    for t in sorted(parse_texts):
        r = show(parse(t)) if PLAIN.match(t) else "ERR"
        lines.append(f"parse {t} {'ERR' if r == 'NONE' else r}")

    sci_texts = set()
    for _ in range(150):
        d = random_dec()
        m = d.text()
        e = rng.randint(-35, 35)
        sci_texts.add(f"{m}{rng.choice('eE')}{e:+d}" if rng.random() < 0.5 else f"{m}e{e}")
    sci_texts.update([
        "1e3", "1.5e3", "1.50e1", "25e-3", "1E+2", "-2.5e-1", "0e10", "0e-40", "1e-28", "1e-29",
        "5e-29", "15e-29", "1e28", "7.9228162514264337593543950335e28", "7.9228162514264337593543950336e28",
        "1e29", "1e-1000000000", "1e1000000000", "12abc", "1.5", "1e", "1e+", "e5", "1e5.5", "1.5e3x",
    ])
    for t in sorted(sci_texts):
        m = SCIENTIFIC.match(t)
        if not m:
            r = "ERR"
        elif abs(int(m.group(1))) > 10 ** 6:
            # Extreme exponents: overflow, or a zero at the finest scale.
            r = "ERR" if int(m.group(1)) > 0 else Dec(False, 0, MAX_SCALE).text()
        else:
            r = show(parse(t))
        lines.append(f"sci {t} {'ERR' if r == 'NONE' else r}")

    pairs = []
    for _ in range(560):
        pairs.append((random_dec(), random_dec()))
    # Same-magnitude, zero and edge pairs.
    for m in (MAX, MAX - 1, 10 ** 28, 1):
        for s in (0, 1, 28):
            a = Dec(False, m, s)
            pairs += [(a, a), (a, neg(a)), (a, Dec(False, 1, 0)), (a, Dec(False, 5, 1)),
                      (a, Dec(False, 0, 3)), (Dec(False, 0, 5), a), (a, Dec(False, 2, 0))]
    for a, b in pairs:
        lines.append(f"add {a.text()} {b.text()} {show(add(a, b))}")
        lines.append(f"sub {a.text()} {b.text()} {show(sub(a, b))}")
        lines.append(f"mul {a.text()} {b.text()} {show(mul(a, b))}")
        lines.append(f"div {a.text()} {b.text()} {show(div(a, b))}")

    # Small-number products and quotients, where exactness and the ideal scale show.
    for _ in range(200):
        a = Dec(rng.random() < 0.3, rng.randint(0, 100000), rng.randint(0, 4))
        b = Dec(rng.random() < 0.3, rng.randint(1, 1000), rng.randint(0, 4))
        lines.append(f"mul {a.text()} {b.text()} {show(mul(a, b))}")
        lines.append(f"div {a.text()} {b.text()} {show(div(a, b))}")

    modes = ["trunc", "half_away", "half_even", "ceil", "floor"]
    for _ in range(180):
        places = rng.choice([0, 0, 1, 2, 2, 3, 16, 27, 28])
        a = tie_dec(places) if rng.random() < 0.5 else random_dec()
        for mode in modes:
            lines.append(f"round {mode} {places} {a.text()} {round_dp(a, places, mode).text()}")

    for _ in range(120):
        a = random_dec()
        s = rng.choice([0, 2, 5, 16, 28, 29, a.scale, min(a.scale + 1, 28)])
        lines.append(f"rescale {a.text()} {s} {show(rescale(a, s))}")

    for _ in range(200):
        a = random_dec()
        if rng.random() < 0.3:
            # The same value at another scale.
            extra = rng.randint(0, 28 - a.scale)
            m = a.mant * 10 ** extra
            b = Dec(a.neg, m, a.scale + extra) if m <= MAX else random_dec()
        else:
            b = random_dec()
        lines.append(f"cmp {a.text()} {b.text()} {cmp(a, b)}")

    for _ in range(60):
        a = random_dec()
        if rng.random() < 0.5 and a.scale < 28:
            m = a.mant * 10 ** rng.randint(1, 28 - a.scale)
            if m <= MAX:
                a = Dec(a.neg, m, min(28, a.scale + len(str(m)) - len(str(a.mant))))
        lines.append(f"norm {a.text()} {normalize(a).text()}")

    for _ in range(60):
        a = random_dec()
        r = to_i64(a)
        lines.append(f"i64 {a.text()} {'NONE' if r is None else r}")

    doubles = [0.1, 0.2, 0.3, 1.25, 7.8, 7.9, 1.08, 1.09, 5.0, 2.0, 0.5, 1e-7, 1e-28, 1e-29, 5e-29,
               1.5e-29, 1e28, 7.9e28, 8e28, 1e300, 5e-324, -0.0, 123456789.123456789, 0.12345,
               0.0005, 1 / 3, 2 / 3, -1 / 7, 2.0 ** 53, 2.0 ** 64, 2.0 ** 95, 2.0 ** 96]
    for _ in range(170):
        e = rng.randint(-30, 28)
        doubles.append(rng.uniform(-1, 1) * 10.0 ** e)
    for x in doubles:
        lines.append(f"dbl {repr(x)} {show(from_double(x))}")

    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{len(lines) - 1} vectors written to {out_path}")


if __name__ == "__main__":
    main()
