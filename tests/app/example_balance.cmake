# Water balance of the example basin from the files its run writes: two days under mpirun with
# two processes, then per sub-basin, from the second step to the last,
#   precipitation - interception evaporation - snow evaporation - transpiration - soil
#   evaporation - runoff - change of the interception, snow and soil storages - runoff still in
#   the flow-time zones and linear storages at the end (from the storage files)
#   + water handed to the soil by groundwater flow (minus its "baseflow" grids of the
#   previous steps, m/s, which the soil takes in the following step)
# must vanish, and so must the balance of each storage on its own; the snow melt table, the
# outflow of the cells and steps with melt, stays within the snow outflow in every step. The tables print their
# values with 3 to 6 decimals and the grids with 6 significant digits, so a balance closes to
# the rounding of the values it sums: the bound is half a unit of the last printed digit for
# every value taken.
file(REMOVE_RECURSE ${WORKDIR})
# GENERATOR_FLAGS: the generator's options, separated by blanks.
separate_arguments(flags UNIX_COMMAND "${GENERATOR_FLAGS}")
execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${WORKDIR} --basic --days 2 ${flags} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example generator failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=2
                        ${MPIEXEC} --oversubscribe -np 2 ${KALMO} example.ctl -diagfile:output/kalmo.xml
                WORKING_DIRECTORY ${WORKDIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kalmo ended with '${rc}'\n${out}\n${err}")
endif()
execute_process(
  COMMAND ${PYTHON} -c "
import math, os, re, sys
out = sys.argv[1] + '/'

def table(name):
    rows, decimals = [], 0
    for line in open(out + name):
        if line.startswith('2020'):
            values = line.rstrip('\\n').split('\\t')[4:7]
            decimals = max(decimals, max(len(v.split('.')[1]) if '.' in v else 0 for v in values))
            rows.append([float(v) for v in values])
    return rows, 0.5 * 10.0 ** -decimals

def steps(name, i):
    rows, half = table(name)
    return sum(r[i] for r in rows[1:]), half * (len(rows) - 1)

def change(name, i):
    rows, half = table(name)
    return rows[-1][i] - rows[0][i], 2 * half

def in_transit(i):
    # Zones beyond the outlet zone hold partial sums on each process; the linear storages'
    # outflows are held by rank 0.
    water, cells = 0.0, 0.0
    for rank in (0, 1):
        lines = open(out + 'soil_storage.txt_%d' % rank).read().split('\\n')
        at = lines.index('[unsatzon_model]')
        kd, ki = float(lines[at + 3].split()[i]), float(lines[at + 4].split()[i])
        j = next(k for k in range(at, len(lines)) if lines[k].startswith('%d ' % (i + 1)) and 'maxzeit' in lines[k])
        zones = int(lines[j].split()[1])
        for z in range(1, zones + 1):
            qd, qi = lines[j + 2 * z - 1].split(), lines[j + 2 * z].split()
            # The outlet zone on rank 0 counts every cell of the sub-basin.
            if rank == 0 and z == 1:
                cells += float(qd[4])
            if z > 1:
                water += float(qd[1]) + float(qi[1])
        if rank == 0:
            qdd, qii = float(lines[j + 2 * zones + 1].split()[0]), float(lines[j + 2 * zones + 2].split()[0])
            w = lambda k: math.exp(-60.0 / k)
            # Surface routing takes the place of the linear storages: they hold nothing then.
            water_lin = 0.0 if routed else qdd * w(kd) / (1 - w(kd)) + qii * w(ki) / (1 - w(ki))
    return water / cells + water_lin

def grid(name):
    rows = [line.split() for line in open(name)]
    nodata = next(r[1] for r in rows if r[0].lower() == 'nodata_value')
    return [r for r in rows if r[0].lower() not in ('ncols', 'nrows', 'xllcorner', 'yllcorner', 'cellsize',
                                                     'nodata_value')], nodata

def half_unit(v):
    # Grids carry 6 significant digits (trailing zeros dropped); 0 is exact.
    x = abs(float(v))
    return 0.0 if x == 0 else 0.5 * 10.0 ** (math.floor(math.log10(x)) - 5)

def groundwater_inflow():
    # Per sub-basin: the water groundwater flow handed to the soil from the second step to the
    # last, in mm, with its rounding bound. Without groundwater flow nothing.
    if not os.path.exists(out + 'gw_head_1.asc'):
        return [0.0] * 3, [0.0] * 3
    files = sorted(f for f in os.listdir(out) if re.match(r'soil_baseflow_\\d{8}\\.\\d{3}$', f))
    if len(files) < 2:
        sys.exit('groundwater flow is on, but the base flow grid is not written every step')
    zones, nodata = grid(out + '../grids/subbasins.asc')
    gain, bound = [0.0] * 3, [0.0] * 3
    for name in files[:-1]:
        values, _ = grid(out + name)
        for i in range(3):
            cells = [v for zr, vr in zip(zones, values) for z, v in zip(zr, vr) if z == str(i + 1)]
            gain[i] -= sum(float(v) for v in cells) / len(cells) * 3600 * 1000
            bound[i] += sum(half_unit(v) for v in cells) / len(cells) * 3600 * 1000
    return gain, bound

G_all, bG_all = groundwater_inflow()
routed = os.path.exists(out + 'surfrout_storage.stat')
shares = [float(v) for v in next(l for l in open(out + 'precipitation.stat') if l.startswith('--')).split()[4:7]]
failed = False
totals = {}
for i in range(3):
    P, bP = steps('precipitation.stat', i)
    EI, bEI = steps('interception_evaporation.sta', i)
    TF, bTF = steps('throughfall.sta', i)
    SE, bSE = steps('snev.stat', i)
    SO, bSO = steps('snow_outflow.stat', i)
    Q, bQ = steps('soil_qg.stat', i)
    TR, bTR = steps('etr_Layer_1.stat', i)
    EV, bEV = steps('evar.stat', i)
    dI, bI = change('interception_storage.sta', i)
    dN, bN = change('snow_storage.stat', i)
    dS, bS = change('soil_sb2.stat', i)
    T = in_transit(i)
    dR, bR = change('surfrout_storage.stat', i) if routed else (0.0, 0.0)
    G, bG = G_all[i], bG_all[i]
    parts = [
        ('interception', P - EI - TF - dI, bP + bEI + bTF + bI),
        ('snow', TF - SE - SO - dN, bTF + bSE + bSO + bN),
        ('soil', SO + G - TR - EV - Q - dS - dR - T, bSO + bG + bTR + bEV + bQ + bS + bR),
        ('basin', P + G - EI - SE - TR - EV - Q - dI - dN - dS - dR - T,
         bP + bG + bEI + bSE + bTR + bEV + bQ + bI + bN + bS + bR),
    ]
    print('sub-basin %d: precipitation %.4f, evapotranspiration %.4f, runoff %.4f, storage change %.4f, '
          'in transit %.6f, from groundwater %.6f' % (i + 1, P, EI + SE + TR + EV, Q, dI + dN + dS, T, G))
    # The melt table is the snow outflow counted in the cells and steps with melt only: never
    # more than the outflow in any step.
    M_rows, hM = table('snow_melt.stat')
    O_rows, hO = table('snow_outflow.stat')
    over = [(k, m[i], o[i]) for k, (m, o) in enumerate(zip(M_rows, O_rows)) if m[i] > o[i] + hM + hO]
    M = sum(m[i] for m in M_rows[1:])
    print('  snow melt %.4f mm of the outflow %.4f mm' % (M, SO))
    if over:
        failed = True
        print('  snow melt above the snow outflow in step %d: %.6f > %.6f mm' % over[0])
    for name, residual, bound in parts:
        total = totals.setdefault(name, [0.0, 0.0])
        total[0] += shares[i] * residual
        total[1] += shares[i] * bound
        # Surface routing carries water across sub-basin borders, which no output books: with
        # it the soil and the basin balance close over the whole basin only.
        ok = abs(residual) <= bound or (routed and name in ('soil', 'basin'))
        failed = failed or not ok
        print('  %-12s residual %+.6f mm (%.2e of the precipitation), rounding bound %.6f mm %s'
              % (name, residual, residual / P, bound, '' if ok else 'EXCEEDED'))
print('whole basin (sub-basins weighted by their area shares):')
for name, (residual, bound) in totals.items():
    ok = abs(residual) <= bound
    failed = failed or not ok
    print('  %-12s residual %+.6f mm, rounding bound %.6f mm %s' % (name, residual, bound, '' if ok else 'EXCEEDED'))
sys.exit(1 if failed else 0)
" ${WORKDIR}/output
  RESULT_VARIABLE rc OUTPUT_VARIABLE report ERROR_VARIABLE err)
message(STATUS "water balance of the example basin from its output files:\n${report}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the water balance of the example basin does not close")
endif()
file(REMOVE_RECURSE ${WORKDIR})
