#!/usr/bin/env python3
"""Writes option_values.csv: expected results of the option-value functions (d1, d2, the normal
distribution function and the normal density at d1), computed in double precision in the same
operation order as the engine, with the C library's log, exp and erfc called through ctypes, so
the engine's results must match bit for bit.

Columns (doubles written with float.hex, so they read back exactly with strtod):
  fn          d1 | d2 | cdf | pdf
  strike spot volatility rate years sqrt_years   inputs of d1, d2 and pdf (empty for cdf)
  x           input of cdf (empty otherwise)
  expected    the double the engine must give, bit for bit
  reference   the exact value rounded to a double (mpmath, 60 digits) where the computation is well
              conditioned; empty where it is not (cancellation, infinities, not-a-number)
  fma_differs 1 when a fused multiply-add anywhere in the computation would change the result; the
              exact match on these rows shows the engine's build does not contract

Rows: fixed edge cases, then pseudo-random inputs from a fixed seed, then rows searched for until
enough of them are sensitive to fused multiply-adds.

Usage: gen_option_values.py [output path]   (default: option_values.csv beside this script)
"""

import ctypes
import ctypes.util
import math
import os
import random
import sys
from fractions import Fraction

import mpmath

libm = ctypes.CDLL(ctypes.util.find_library("m"))
for name in ("log", "exp", "erfc"):
    getattr(libm, name).restype = ctypes.c_double
    getattr(libm, name).argtypes = [ctypes.c_double]

SQRT2 = 1.4142135623730951
SQRT_2PI = 2.5066282746310007

mpmath.mp.dps = 60


def d1(k, s, sigma, r, t, sqrt_t):
    a = libm.log(s / k)
    b = (sigma * sigma * 0.5 + r) * t
    with_errors = (a + b)
    denominator = sigma * sqrt_t
    if denominator == 0.0:
        if with_errors != with_errors or with_errors == 0.0:
            return math.nan
        return math.copysign(math.inf, with_errors) * math.copysign(1.0, denominator)
    return with_errors / denominator


def d2(k, s, sigma, r, t, sqrt_t):
    return d1(k, s, sigma, r, t, sqrt_t) - sigma * sqrt_t


def cdf(x):
    z = (0.0 - x) / SQRT2
    if z != z:
        return math.nan
    if z >= math.inf:
        return 0.0
    if z <= -math.inf:
        return 1.0
    return 0.5 * libm.erfc(z)


def pdf(k, s, sigma, r, t, sqrt_t):
    x = d1(k, s, sigma, r, t, sqrt_t)
    return libm.exp(x * (-0.5 * x)) / SQRT_2PI


def fused(a, b, c):
    """fma(a, b, c): the exact a * b + c rounded once."""
    if not all(math.isfinite(v) for v in (a, b, c)):
        return a * b + c
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def d1_fused(k, s, sigma, r, t, sqrt_t):
    a = libm.log(s / k)
    inner = fused(sigma * sigma, 0.5, r)
    numerator = fused(inner, t, a)
    denominator = sigma * sqrt_t
    return numerator / denominator if denominator != 0.0 else math.nan


def d2_fused(k, s, sigma, r, t, sqrt_t):
    return fused(-sigma, sqrt_t, d1_fused(k, s, sigma, r, t, sqrt_t))


def same(a, b):
    return (a != a and b != b) or a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


def exact_d1(k, s, sigma, r, t, sqrt_t):
    return (mpmath.log(mpmath.mpf(s) / k) + (mpmath.mpf(sigma) ** 2 / 2 + r) * t) / (mpmath.mpf(sigma) * sqrt_t)


def reference(fn, args):
    """The exact value for a well-conditioned row, else None."""
    if fn == "cdf":
        (x,) = args
        if not math.isfinite(x) or abs(x) > 30:
            return None
        return float(mpmath.ncdf(x))
    k, s, sigma, r, t, sqrt_t = args
    if sigma <= 0 or k <= 0 or s <= 0 or t <= 0:
        return None
    a = mpmath.log(mpmath.mpf(s) / k)
    b = (mpmath.mpf(sigma) ** 2 / 2 + r) * t
    total = a + b
    # Cancellation between the two terms makes the double computation ill conditioned.
    if abs(total) < 1e-3 * (abs(a) + abs(b)):
        return None
    exact = exact_d1(*args)
    if fn == "d1":
        return float(exact)
    if fn == "d2":
        value = exact - mpmath.mpf(sigma) * sqrt_t
        if abs(value) < 1e-3 * abs(exact):
            return None
        return float(value)
    return float(mpmath.npdf(exact))


def hexed(v):
    return "" if v is None else float.hex(v)


def row(fn, args, expected, fma_differs):
    inputs = [""] * 6 + [""]
    if fn == "cdf":
        inputs[6] = hexed(args[0])
    else:
        inputs[:6] = [hexed(v) for v in args]
    ref = reference(fn, args)
    return ",".join([fn] + inputs + [hexed(expected), hexed(ref), "1" if fma_differs else "0"])


def compute(fn, args):
    if fn == "cdf":
        return cdf(*args), False
    value = {"d1": d1, "d2": d2, "pdf": pdf}[fn](*args)
    if fn == "d1":
        return value, not same(value, d1_fused(*args))
    if fn == "d2":
        return value, not same(value, d2_fused(*args))
    # pdf: differs when d1 differs (it is evaluated again inside)
    return value, not same(d1(*args), d1_fused(*args))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "option_values.csv")
    rows = []

    def add(fn, args):
        value, differs = compute(fn, args)
        rows.append(row(fn, args, value, differs))
        return differs

    # Edge cases.
    for x in (0.0, -0.0, math.inf, -math.inf, math.nan, 1.0, -1.0, 1e-300, 8.5, -8.5, 38.0, -38.0, 40.0):
        add("cdf", (x,))
    atm = (100.0, 100.0, 0.2, 0.0, 1.0, 1.0)          # S = K, r = 0: d1 0.1, d2 -0.1
    zero_d1 = (100.0, 100.0, 0.5, -0.125, 1.0, 1.0)   # b = 0, so d1 = 0 exactly
    for fn in ("d1", "d2", "pdf"):
        add(fn, atm)
        add(fn, zero_d1)
        add(fn, (100.0, 120.0, 0.0, 0.05, 0.5, math.sqrt(0.5)))  # sigma 0: +infinity
        add(fn, (120.0, 100.0, 0.0, 0.05, 0.5, math.sqrt(0.5)))  # sigma 0: -infinity
        add(fn, (100.0, 100.0, 0.0, 0.0, 1.0, 1.0))              # sigma 0, S = K, r = 0: NaN
        add(fn, (100.0, 0.0, 0.3, 0.01, 1.0, 1.0))               # log(0): -infinity
        add(fn, (100.0, -5.0, 0.3, 0.01, 1.0, 1.0))              # log of a negative: NaN

    rng = random.Random(20240117)
    for _ in range(60):
        k = rng.uniform(1.0, 500.0)
        s = k * math.exp(rng.uniform(-0.7, 0.7))
        sigma = rng.uniform(0.05, 1.5)
        r = rng.uniform(-0.01, 0.08)
        t = rng.uniform(1.0 / 365.0, 3.0)
        args = (k, s, sigma, r, t, math.sqrt(t))
        for fn in ("d1", "d2", "pdf"):
            add(fn, args)
        add("cdf", (d1(*args),))
    for _ in range(40):
        add("cdf", (rng.uniform(-12.0, 12.0),))

    # Rows on which contraction would show, for each of d1, d2 and pdf.
    wanted = {"d1": 8, "d2": 8, "pdf": 4}
    while any(wanted.values()):
        k = rng.uniform(1.0, 500.0)
        s = k * math.exp(rng.uniform(-0.3, 0.3))
        sigma = rng.uniform(0.05, 1.0)
        r = rng.uniform(-0.01, 0.08)
        t = rng.uniform(0.01, 2.0)
        args = (k, s, sigma, r, t, math.sqrt(t))
        for fn in ("d1", "d2", "pdf"):
            if wanted[fn] and compute(fn, args)[1]:
                add(fn, args)
                wanted[fn] -= 1

    with open(out, "w") as f:
        f.write("fn,strike,spot,volatility,rate,years,sqrt_years,x,expected,reference,fma_differs\n")
        f.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
