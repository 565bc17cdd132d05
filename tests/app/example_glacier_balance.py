#!/usr/bin/env python3
"""Water balance of the glacier variant of the example basin from the files its run writes.

    example_glacier_balance.py <output folder> <grids folder> <control file>

Per sub-basin, from the second step to the last, in mm over the sub-basin, with the
interception before the snow (interception methods above 10):
  interception   P - Pg - EI - TF - dI
  open snow      TF - SEo - SO - dN
  glacier part   Pg - SEg - Ms - Mf - dGs - dF          (ice melt Mi comes from the ice)
  mass balance   Pg - SEg - Ms - Mf - Mi - dMB          (the glacier mass balance as booked)
  glacier runoff Ms + Mf + Mi - Qgl - dV
  soil           SO + G - TR - EV - (Q - Qgl) - dS - T
  basin          P + Mi + G - EI - SEo - SEg - TR - EV - Q - dI - dN - dGs - dF - dV - dS - T
P precipitation, Pg the precipitation on the glacierized parts (share g times the
precipitation grid), EI, TF, dI interception evaporation, throughfall and storage change
(their statistics weight a cell by 1 - g), SEo and SO the evaporation and outflow of the snow
on the open parts (grids times 1 - g), dN its storage change ("snow without glaciers"), SEg and
dGs evaporation and change of the snow on the glacierized parts (grids times g), dF the change
of the firn, Ms, Mf, Mi the melt of that snow, of firn and of ice, Qgl the glacier runoff and
dV the change of the three linear glacier storages (from the storage file), TR, EV
transpiration and soil evaporation, Q the runoff of the sub-basin (glacier runoff included),
dS the soil storage change, T the runoff still in the flow-time zones and linear storages at
the end, G the water groundwater flow hands to the soil. With the snow first the open parts'
snow takes P - Pg, the interception its outflow SO and the soil the throughfall TF. Every balance must vanish to the
rounding of the printed values it sums (half a unit of the last digit of each value taken:
tables with 3 to 6 decimals, grids with 6 significant digits).
"""
import math
import os
import re
import sys

out, grids, control = sys.argv[1] + '/', sys.argv[2] + '/', sys.argv[3]


def table(name):
    rows, dates, decimals = [], [], 0
    for line in open(out + name):
        if line.startswith('2020'):
            fields = line.rstrip('\n').split('\t')
            values = fields[4:7]
            decimals = max(decimals, max(len(v.split('.')[1]) if '.' in v else 0 for v in values))
            rows.append([float(v) for v in values])
            dates.append('%04d%02d%02d.%03d' % tuple(int(f) for f in fields[:4]))
    return rows, dates, 0.5 * 10.0 ** -decimals


def steps(name, i, first=1):
    rows, _, half = table(name)
    return sum(r[i] for r in rows[first:]), half * (len(rows) - first)


def change(name, i):
    rows, _, half = table(name)
    return rows[-1][i] - rows[0][i], 2 * half


def grid(path):
    rows = [line.split() for line in open(path)]
    return [[float(v) for v in r] for r in rows if r[0].lower() not in (
        'ncols', 'nrows', 'xllcorner', 'yllcorner', 'cellsize', 'nodata_value')]


def half_unit(x):
    # Grids carry 6 significant digits (trailing zeros dropped); 0 is exact.
    x = abs(x)
    return 0.0 if x == 0 else 0.5 * 10.0 ** (math.floor(math.log10(x)) - 5)


zones = grid(grids + 'subbasins.asc')
shares = [[min(max(v, 0.0), 1.0) for v in row] for row in grid(grids + 'glacier_share.asc')]
cells = [[(r, c) for r, row in enumerate(zones) for c, z in enumerate(row) if z == i + 1] for i in range(3)]


def weighted_mean(name, i, weight):
    # Mean over sub-basin i of weight(g) x the grid's value, with its rounding bound.
    values = grid(out + name)
    s = sum(weight(shares[r][c]) * values[r][c] for r, c in cells[i])
    b = sum(abs(weight(shares[r][c])) * half_unit(values[r][c]) for r, c in cells[i])
    return s / len(cells[i]), b / len(cells[i])


def grid_steps(stem, i, weight, dates):
    total, bound = 0.0, 0.0
    for d in dates:
        v, b = weighted_mean('%s_%s' % (stem, d), i, weight)
        total += v
        bound += b
    return total, bound


open_part = lambda g: 1.0 - g
glacier_part = lambda g: g


def storage_constants():
    lines = open(control).read().split('\n')
    return [float(next(l for l in lines if key in l).split()[0]) for key in ('kice_els', 'kfirn_els', 'ksnow_els')]


def glacier_storages(i):
    # Contents of the ice, firn and snow storages at the end (mm per glacier area per step in
    # the storage file, from rank 0) and after the first step (they start empty, so then they
    # hold w x the first input), in mm over the sub-basin.
    a = sum(shares[r][c] for r, c in cells[i]) / len(cells[i])
    lines = open(out + 'soil_storage.txt_0').read().split('\n')
    at = lines.index('[snow_model]')
    q = [float(lines[at + 2 + 3 * i + k].split('\t')[1].split('(')[0]) for k in range(3)]
    first = [table(name)[0][0][i] for name in ('glacier_ice_melt.stat', 'glacier_firn_melt.stat',
                                               'glacier_snow_melt.stat')]
    end, start = 0.0, 0.0
    for k, kk in enumerate(storage_constants()):
        w = math.exp(-1.0 / kk)
        end += q[k] * a * w / (1 - w)
        start += first[k] * w
    return end - start, 3 * table('glacier_ice_melt.stat')[2]


def in_transit(i):
    # Zones beyond the outlet zone hold partial sums on each process; the linear storages'
    # outflows are held by rank 0.
    water, count = 0.0, 0.0
    for rank in (0, 1):
        lines = open(out + 'soil_storage.txt_%d' % rank).read().split('\n')
        at = lines.index('[unsatzon_model]')
        kd, ki = float(lines[at + 3].split()[i]), float(lines[at + 4].split()[i])
        j = next(k for k in range(at, len(lines)) if lines[k].startswith('%d ' % (i + 1)) and 'maxzeit' in lines[k])
        n = int(lines[j].split()[1])
        for z in range(1, n + 1):
            qd, qi = lines[j + 2 * z - 1].split(), lines[j + 2 * z].split()
            if rank == 0 and z == 1:
                count += float(qd[4])
            if z > 1:
                water += float(qd[1]) + float(qi[1])
        if rank == 0:
            qdd, qii = float(lines[j + 2 * n + 1].split()[0]), float(lines[j + 2 * n + 2].split()[0])
            w = lambda k: math.exp(-60.0 / k)
            lin = qdd * w(kd) / (1 - w(kd)) + qii * w(ki) / (1 - w(ki))
    return water / count + lin


def groundwater_inflow(i, dates):
    # The soil takes a step's "baseflow" grid (m/s, negative when groundwater gives water) in the
    # following step: the grids of the first to the last but one step.
    if not os.path.exists(out + 'gw_head_1.asc'):
        return 0.0, 0.0
    v, b = grid_steps('soil_baseflow', i, lambda g: -3600 * 1000.0, dates[:-1])
    return v, b


def interception_first():
    lines = open(control).read().split('\n')
    at = next(k for k, l in enumerate(lines) if l.startswith('[interception_model]'))
    return int(lines[at + 3].split()[0]) > 10


first = interception_first()
_, dates, _ = table('precipitation.stat')
later = dates[1:]
if not all(os.path.exists(out + 'glacier_snow_total_' + d) for d in (dates[0], dates[-1])):
    sys.exit('the snow on the glaciers is not written every step')
failed = False
for i in range(3):
    P, bP = steps('precipitation.stat', i)
    Pg, bPg = grid_steps('precipitation', i, glacier_part, later)
    EI, bEI = steps('interception_evaporation.sta', i)
    TF, bTF = steps('throughfall.sta', i)
    dI, bI = change('interception_storage.sta', i)
    SEo, bSEo = grid_steps('snev', i, open_part, later)
    SO, bSO = grid_steps('snow_outflow', i, open_part, later)
    dN, bN = change('snow_without_glaciers.stat', i)
    SEg, bSEg = grid_steps('glacier_snow_evaporation', i, glacier_part, later)
    g1, bg1 = weighted_mean('glacier_snow_total_' + dates[0], i, glacier_part)
    gN, bgN = weighted_mean('glacier_snow_total_' + dates[-1], i, glacier_part)
    dGs, bGs = gN - g1, bg1 + bgN
    dF, bF = change('glacier_firn.stat', i)
    Ms, bMs = steps('glacier_snow_melt.stat', i)
    Mf, bMf = steps('glacier_firn_melt.stat', i)
    Mi, bMi = steps('glacier_ice_melt.stat', i)
    Qgl, bQgl = steps('glacier_runoff.stat', i)
    dV, bV = glacier_storages(i)
    dMB, bMB = change('glacier_mass_balance.stat', i)
    Q, bQ = steps('soil_qg.stat', i)
    TR, bTR = steps('etr_Layer_1.stat', i)
    EV, bEV = steps('evar.stat', i)
    dS, bS = change('soil_sb2.stat', i)
    T = in_transit(i)
    G, bG = groundwater_inflow(i, dates)
    # What the interception and the open parts' snow take in, and what the soil takes from them.
    if first:
        intake, bIntake, snowIn, bSnowIn, soilIn, bSoilIn = P - Pg, bP + bPg, TF, bTF, SO, bSO
    else:
        intake, bIntake, snowIn, bSnowIn, soilIn, bSoilIn = SO, bSO, P - Pg, bP + bPg, TF, bTF
    parts = [
        ('interception', intake - EI - TF - dI, bIntake + bEI + bTF + bI),
        ('open snow', snowIn - SEo - SO - dN, bSnowIn + bSEo + bSO + bN),
        ('glacier part', Pg - SEg - Ms - Mf - dGs - dF, bPg + bSEg + bMs + bMf + bGs + bF),
        ('mass balance', Pg - SEg - Ms - Mf - Mi - dMB, bPg + bSEg + bMs + bMf + bMi + bMB),
        ('glacier runoff', Ms + Mf + Mi - Qgl - dV, bMs + bMf + bMi + bQgl + bV),
        ('soil', soilIn + G - TR - EV - (Q - Qgl) - dS - T, bSoilIn + bG + bTR + bEV + bQ + bQgl + bS),
        ('basin', P + Mi + G - EI - SEo - SEg - TR - EV - Q - dI - dN - dGs - dF - dV - dS - T,
         bP + bMi + bG + bEI + bSEo + bSEg + bTR + bEV + bQ + bI + bN + bGs + bF + bV + bS),
    ]
    print('interception %s the snow; ' % ('before' if first else 'after'), end='')
    print('sub-basin %d: precipitation %.4f (on glaciers %.4f), ice melt %.4f, glacier runoff %.4f, runoff %.4f'
          % (i + 1, P, Pg, Mi, Qgl, Q))
    for name, residual, bound in parts:
        ok = abs(residual) <= bound
        failed = failed or not ok
        print('  %-14s residual %+.6f mm (%.2e of the precipitation), rounding bound %.6f mm %s'
              % (name, residual, residual / P if P else 0.0, bound, '' if ok else 'EXCEEDED'))
sys.exit(1 if failed else 0)
