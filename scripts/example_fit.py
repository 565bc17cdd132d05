#!/usr/bin/env python3
"""Goodness of fit of a run's outlet discharge against the example's gauge record.

    example_fit.py <run folder> [label]

Reads the outlet column (sub-basin 1) of <run folder>/output/discharge.stat and the gauge record
<run folder>/observed_discharge.txt, pairs them hour by hour and prints, for the whole run and
for each of its months: the Nash-Sutcliffe efficiency (NSE), the Kling-Gupta efficiency (KGE,
Gupta et al. 2009: 1 - sqrt((r - 1)^2 + (alpha - 1)^2 + (beta - 1)^2), with r the correlation,
alpha the ratio of the standard deviations and beta that of the means, simulated over observed),
the volume error (simulated minus observed volume, in per cent of the observed) and the NSE of
the logarithms of the discharges (hours in which either is 0 left out), which weighs low flows
and recessions as the NSE weighs floods.
"""
import math
import sys


def outlet_series(path, code="1"):
    series = {}
    column = None
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if column is None and fields[:4] == ["YY", "MM", "DD", "HH"]:
                column = [v.strip('"') for v in fields].index(code)
            elif column is not None and fields[0].strip().isdigit() and len(fields) > column:
                series[tuple(int(v) for v in fields[:4])] = float(fields[column])
            elif line.startswith("---"):
                break
    return series


def gauge_series(path):
    series = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[0].isdigit():
                series[tuple(int(v) for v in fields[:4])] = float(fields[4])
    return series


def nse(sim, obs):
    mean = sum(obs) / len(obs)
    spread = sum((o - mean) ** 2 for o in obs)
    return 1.0 - sum((s - o) ** 2 for s, o in zip(sim, obs)) / spread if spread > 0 else float("nan")


def kge(sim, obs):
    n = len(obs)
    ms, mo = sum(sim) / n, sum(obs) / n
    ss = math.sqrt(sum((s - ms) ** 2 for s in sim) / n)
    so = math.sqrt(sum((o - mo) ** 2 for o in obs) / n)
    if ss == 0 or so == 0 or mo == 0:
        return float("nan"), float("nan"), float("nan"), float("nan")
    r = sum((s - ms) * (o - mo) for s, o in zip(sim, obs)) / (n * ss * so)
    alpha, beta = ss / so, ms / mo
    return 1.0 - math.sqrt((r - 1) ** 2 + (alpha - 1) ** 2 + (beta - 1) ** 2), r, alpha, beta


def measures(pairs):
    sim, obs = [s for s, _ in pairs], [o for _, o in pairs]
    logs = [(math.log(s), math.log(o)) for s, o in pairs if s > 0 and o > 0]
    k, r, alpha, beta = kge(sim, obs)
    volume = 100.0 * (sum(sim) - sum(obs)) / sum(obs) if sum(obs) > 0 else float("nan")
    log_nse = nse([s for s, _ in logs], [o for _, o in logs]) if len(logs) > 2 else float("nan")
    return nse(sim, obs), k, r, alpha, beta, volume, log_nse


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    run = sys.argv[1]
    label = sys.argv[2] if len(sys.argv) > 2 else run
    simulated = outlet_series(f"{run}/output/discharge.stat")
    observed = gauge_series(f"{run}/observed_discharge.txt")
    dates = sorted(d for d in simulated if d in observed)
    if len(dates) < 3:
        sys.exit(f"{run}: fewer than three hours with both a simulated and an observed discharge")
    print(f"Fit of {label} against the gauge (hourly, outlet of sub-basin 1):")
    print(f"  {'period':<10}{'hours':>6}{'NSE':>8}{'KGE':>8}{'(r':>7}{'alpha':>7}{'beta)':>7}"
          f"{'volume':>9}{'NSE log':>9}")
    months = sorted({(y, m) for y, m, _, _ in dates})
    periods = [("whole run", dates)] + [
        (f"{y}-{m:02d}", [d for d in dates if (d[0], d[1]) == (y, m)]) for y, m in months] if len(months) > 1 else [
        ("whole run", dates)]
    for name, chosen in periods:
        pairs = [(simulated[d], observed[d]) for d in chosen]
        n, k, r, alpha, beta, volume, log_nse = measures(pairs)
        print(f"  {name:<10}{len(pairs):>6}{n:>8.3f}{k:>8.3f}{r:>7.2f}{alpha:>7.2f}{beta:>7.2f}"
              f"{volume:>+8.1f}%{log_nse:>9.3f}")


if __name__ == "__main__":
    main()
