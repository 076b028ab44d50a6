#!/usr/bin/env python3
"""Reference values for the Gaussian peak fit's exponent search.

Written from the fit's step-by-step rules, independently of the C++ code,
and run once; tests/numeric/GaussianFitTest.cpp holds its output. Python
floats are IEEE doubles and comparisons with NaN are false, as in C++.
"""
import math


def fit_at(y, p):
    S = [0.0] * 5
    T = [0.0] * 3
    for i, yi in enumerate(y):
        x = float(i)
        w = math.pow(yi, p) if yi > 0 else float("nan")
        L = math.log(yi) if yi > 0 else float("nan")
        S[0] += w
        S[1] += w * x
        S[2] += w * x * x
        S[3] += w * x * x * x
        S[4] += w * x * x * x * x
        T[0] += w * L
        T[1] += w * L * x
        T[2] += w * L * x * x
    S0, S1, S2, S3, S4 = S
    T0, T1, T2 = T
    D = S0 * (S2 * S4 - S3 * S3) - S1 * (S1 * S4 - S2 * S3) + S2 * (S1 * S3 - S2 * S2)
    a = (T0 * (S2 * S4 - S3 * S3) + T1 * (S2 * S3 - S1 * S4) + T2 * (S1 * S3 - S2 * S2)) / D
    b = (T0 * (S2 * S3 - S1 * S4) + T1 * (S0 * S4 - S2 * S2) + T2 * (S1 * S2 - S0 * S3)) / D
    c = (T0 * (S1 * S3 - S2 * S2) + T1 * (S1 * S2 - S0 * S3) + T2 * (S0 * S2 - S1 * S1)) / D
    v = -1.0 / (2.0 * c)
    sigma = math.sqrt(v) if v >= 0 else float("nan")
    mu = b * sigma * sigma
    A = math.exp(a + mu * mu / (2.0 * sigma * sigma))
    chi2 = 0.0
    for i, yi in enumerate(y):
        x = float(i)
        r = yi - A * math.exp(-(x - mu) * (x - mu) / (2.0 * sigma * sigma))
        chi2 += r * r / yi
    return sigma, mu, A, chi2


def search(y):
    f = lambda p: fit_at(y, p)[3]
    a, b = 1.0, 10.0
    x = w = v = 5.5
    fx = fw = fv = f(x)
    e = d = 0.0
    passes = 0
    while True:
        tol1 = 0.001 * abs(x) + 2.220446049250313e-19
        tol2 = 2.0 * tol1
        xm = 0.5 * (a + b)
        if abs(x - xm) <= tol2 - 0.5 * (b - a):
            break
        golden = True
        if abs(e) > tol1:
            r = (x - w) * (fx - fv)
            q = (x - v) * (fx - fw)
            pp = (x - v) * q - (x - w) * r
            q = 2.0 * (q - r)
            if q > 0.0:
                pp = -pp
            q = abs(q)
            etemp = e
            e = d
            rejected = abs(pp) >= abs(0.5 * q * etemp) or pp <= q * (a - x) or pp >= q * (b - x)
            if not rejected:
                golden = False
                d = pp / q if q != 0.0 else float("nan")
                u = x + d
                if u - a < tol2 or b - u < tol2:
                    d = tol1 if xm - x >= 0.0 else -tol1
        if golden:
            e = a - x if x >= xm else b - x
            d = 0.381966 * e
        if abs(d) >= tol1:
            u = x + d
        else:
            u = x + tol1 if d >= 0.0 else x - tol1
        fu = f(u)
        passes += 1
        if fu <= fx:
            if u >= x:
                a = x
            else:
                b = x
            v, fv = w, fw
            w, fw = x, fx
            x, fx = u, fu
        else:
            if u < x:
                a = u
            else:
                b = u
            if fu <= fw or w == x:
                v, fv = w, fw
                w, fw = u, fu
            elif fu <= fv or v == x or v == w:
                v, fv = u, fu
    sigma, mu, A, chi2 = fit_at(y, x)
    return x, passes, sigma, mu, A, chi2


# Python raises where C++ gives NaN for 0/0 and pow of a NaN; keep the
# cases clear of those (positive samples, non-zero determinant).
CASES = {
    # A peak of about 1000 counts on a background of 20, with counting noise,
    # scaled to its largest sample.
    "noisyPeak": [c / 991.0 for c in
                  [36, 80, 134, 273, 435, 737, 922, 991, 970, 884, 613, 353, 219, 122, 48]],
    # A low-count run: at some exponents the fitted parabola opens upwards and
    # the chi-square is not a number, which the search must step around.
    "lowCounts": [c / 8.0 for c in [7, 7, 7, 8, 6, 8]],
    # Convex at every exponent: every chi-square is NaN and x never moves.
    "convex": [1.0, 0.5, 1.0],
}

for name, y in CASES.items():
    x, passes, sigma, mu, A, chi2 = search(y)
    print(f"{name}: p={x!r} passes={passes} sigma={sigma!r} mu={mu!r} A={A!r} chi2={chi2!r}")
