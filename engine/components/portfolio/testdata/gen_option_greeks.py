#!/usr/bin/env python3
"""Writes option_greeks.csv: the greeks of option rows computed with mpmath at 50 digits.

The inputs are the doubles the engine works with: strike, spot (underlying price less the
dividend), volatility and rate are decimals read as the nearest double; T = (days + 1) / 365 and
its square root are single-precision values. Each greek is rounded half away from zero to three
places. Rows whose greek lies within 1e-9 of a rounding midpoint are left out, since double
precision may fall on either side there.
"""
import struct
from decimal import Decimal, ROUND_HALF_UP

import mpmath as mp

mp.mp.dps = 50


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


CASES = [
    # direction, underlying, dividend, strike, iv, rate, days
    ("C", "150.25", "0.5", "150", "0.35", "0.045", 30),
    ("P", "150.25", "0.5", "150", "0.35", "0.045", 30),
    ("C", "98.4", "0", "110", "0.62", "0.05", 200),
    ("P", "98.4", "0", "110", "0.62", "0.05", 200),
    ("C", "420.1", "1.25", "380", "0.28", "0.0425", 3),
    ("P", "12.8", "0.1", "15", "0.9", "0.03", 90),
    ("C", "1000", "0", "1000", "0.15", "0", 364),
    ("P", "50.2", "0", "50", "0.45", "0.051", 0),
    ("C", "50.2", "0", "50", "0.45", "0.051", 0),
]


def greeks(call, u, div, k, iv, r, days):
    s = float(Decimal(u) - Decimal(div))
    k = float(Decimal(k))
    sigma = float(Decimal(iv))
    r = float(Decimal(r))
    t = f32(f32(float(days + 1)) / f32(365.0))
    sqrt_t = f32(float(mp.sqrt(t)))
    S, K, sg, R, T, sq = map(mp.mpf, (s, k, sigma, r, t, sqrt_t))
    d1 = (mp.log(S / K) + (sg * sg * mp.mpf("0.5") + R) * T) / (sg * sq)
    d2 = d1 - sg * sq
    phi = mp.exp(d1 * (-mp.mpf("0.5") * d1)) / mp.sqrt(2 * mp.pi)
    n = mp.ncdf
    disc = mp.exp(-R * T)
    decay = -S * phi * sg / (2 * sq)
    if call:
        delta = n(d1)
        theta = (decay - R * K * disc * n(d2)) / 365
        rho = K * T * disc * n(d2) / 100
    else:
        delta = n(d1) - 1
        theta = (decay + R * K * disc * n(-d2)) / 365
        rho = -K * T * disc * n(-d2) / 100
    gamma = phi / (S * sg * sq)
    vega = S * sq * phi / 100
    return [delta, theta, gamma, vega, rho]


def rounded(x):
    scaled = abs(x) * 1000
    frac = scaled - mp.floor(scaled)
    if abs(frac - mp.mpf("0.5")) < mp.mpf("1e-9") * max(1, scaled):
        return None
    d = Decimal(mp.nstr(x, 40, strip_zeros=False)).quantize(Decimal("0.001"), rounding=ROUND_HALF_UP)
    if d == 0:
        d = abs(d)
    return str(d)


with open("option_greeks.csv", "w") as out:
    out.write("direction,underlying,dividend,strike,iv,rate,days,delta,theta,gamma,vega,rho\n")
    for c in CASES:
        values = [rounded(v) for v in greeks(c[0] == "C", *c[1:])]
        if None in values:
            continue
        out.write(",".join([c[0], c[1], c[2], c[3], c[4], c[5], str(c[6])] + values) + "\n")
