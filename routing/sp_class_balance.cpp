// The balance of a reservoir or lake in one routing step and its balance file.

#include <cmath>
#include <cstdio>

#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "framework/signal_control.h"
#include "routing/sp_class.h"

namespace kalmo {

namespace {

// The order must match the rows built in BufferOutputRow: level, area and volume, then nine terms
// as m3, mm and m3/s.
const char* const kBalanceColumns =
    "YY\tMM\tDD\tHH\tW[m]\tA[m2]\tV[m3]\tQin[m3]\tQin[mm]\tQin[m3s]\tQout[m3]\tQout[mm]\tQout[m3s]\tIrrig[m3]\t"
    "Irrig[mm]\tIrrig[m3s]\tQGW[m3]\tQGW[mm]\tQGW[m3s]\tETR[m3]\tETR[mm]\tETR[m3s]\tPREC[m3]\tPREC[mm]\tPREC[m3s]\t"
    "dV[m3]\tdV[mm]\tdV[m3s]\tAbstr[m3]\tAbstr[mm]\tAbstr[m3s]\tErr[m3]\tErr[mm]\tErr[m3s]";
// A reservoir without lake cells has no level, area, lake precipitation, evaporation or
// groundwater exchange, and no mm over an area: its file holds the columns that have values.
const char* const kBalanceColumnsWithoutLake =
    "YY\tMM\tDD\tHH\tV[m3]\tQin[m3]\tQin[m3s]\tQout[m3]\tQout[m3s]\tIrrig[m3]\tIrrig[m3s]\tdV[m3]\tdV[m3s]\t"
    "Abstr[m3]\tAbstr[m3s]\tErr[m3]\tErr[m3s]";
// The volume plus six terms in two units each: 1 + 6 * 2 = 13, without the date and the tracers.
constexpr int kValuesWithoutLake = 13;

}  // namespace

// Mean concentration weighted by the volumes' magnitudes: Mix(2, 8, 100, 50) = (200 + 400) / 150 =
// 4. Two zero volumes give 0 instead of a division by zero.
double SP_class::Mix(double c1, double c2, double v1, double v2) {
  const double w = std::fabs(v1) + std::fabs(v2);
  return w == 0 ? 0.0 : (std::fabs(v1) * c1 + std::fabs(v2) * c2) / w;
}

ReleaseResult SP_class::ApplyOperatingRule(const ReleaseRequest& request) {
  if (operatingRule) return operatingRule(*this, request);
  // Without a rule the inflow runs through, and a lake above its highest water surface
  // spills the excess within the step.
  double release = request.inflow;
  // volumes is descending, so entry 0 is the largest volume of the table. An excess of 3600 m3 in
  // a 60-minute step adds 1 m3/s. Balance calls this before it adds the inflow, so releasing both
  // leaves exactly volumes[0].
  if (lakeModelOn && tableSize > 0 && request.timeStep > 0 && content[0] > volumes[0])
    release += (content[0] - volumes[0]) / (request.timeStep * 60);
  return ReleaseResult{release, {}};
}

// Derives both rates from m3, so m3 and area must be final. 500 m3 over 10000 m2 are 50 mm;
// without an area mm stays 0.
void SP_class::SetTerm(BalanceTerm& term, double seconds) const {
  term.m3s = term.m3 / seconds;
  term.mm = area > 0 ? term.m3 / area * 1000 : 0.0;
}

// The order matters: cell fluxes are summed, the volume is taken from the ponding, withdrawals are
// made, tracers are mixed with the inflow, the release is found, and only then are inflow and
// release booked. The terms are gathered in m3 and converted at the end.
void SP_class::Balance(const QueueArray* queues, const FlowArray& outletDischarge, const std::vector<double>& handOver,
                       double timeStep, double irrigation, double abstraction, RoutingDate date) {
  const double s = timeStep * 60;
  const double q = handOver.empty() ? 0.0 : handOver[0];
  // The terms are reset in place, so the pointer to dV.m3s given to the reservoir map stays valid.
  // An operating rule that reads this element's own dV during the call finds 0.
  for (BalanceTerm* t : {&abstr, &irrig, &prec, &qin, &qout, &qgw, &etr, &dV, &err}) *t = BalanceTerm{};
  area = 0;
  const double startVolume = content[0];
  irrig.m3 = irrigation;
  abstr.m3 = abstraction;
  qin.m3 = s * q;
  qin.m3s = q;

  if (lakeModelOn) {
    const double a = cellsize * cellsize;
    const bool exchange = lake.exchange && lake.baseflow;
    // Sums the fluxes over the cells that are wet before the surface is levelled below.
    // Evaporation and precipitation are mm per step, so 5 mm on a 100 m cell are 10000 * 5 / 1000
    // = 50 m3.
    ForLakeCells([&](int i, int j) {
      if (!(lake.ponding[i][j] > 0)) return;
      etr.m3 += a * lake.evaporation[i][j] / 1000;
      if (lake.precipitation) prec.m3 += a * lake.precipitation[i][j] / 1000;
      if (exchange) {
        const double x = lake.exchange[i][j];
        // A cell with practically no exchange value loses its baseflow instead. Without both grids
        // qgw stays 0.
        if (std::fabs(x) > 1e-10)
          qgw.m3 += s * a * x;
        else
          qgw.m3 -= s * a * lake.baseflow[i][j];
      }
    });
    // The ponding is the source of the lake's volume here, so changes made to it since the last
    // step enter the balance. The wet cells are counted only after levelling, which can flood some
    // cells and dry others.
    ContentFromPonding(pondingContent);
    SetLakeLevel(pondingContent[0]);
    int wet = 0;
    ForLakeCells([&](int i, int j) {
      if (lake.ponding[i][j] > 0) ++wet;
    });
    area = a * wet;
    // Keeps the content as the previous step left it, before the ponding values replace it; err is
    // measured against it.
    previousContent = content;
    content = pondingContent;
  }

  // The volume stops at 0, but irrig and abstr keep the full amounts. Without a lake model or
  // other flows, a content of 100 with withdrawals of 80 and 50 gives dV = -130, a real change of
  // -100 and err = 30.
  const double V = std::max(0.0, content[0] - irrig.m3 - abstr.m3);
  content[0] = V;
  stepYear = date.year;
  stepMonth = date.month;
  stepDay = date.day;
  stepHour = date.hour;

  // Stays 0 in a warm-up call, so the inflow is not added to the content further down.
  double Vin = 0;
  if (date.year > 0) {
    Vin = s * q;
    if (tracerCount > 0 && tracerTable) {
      for (int k = 1; k <= tracerCount; ++k) {
        const TracerRecord& tracer = (*tracerTable)[static_cast<std::size_t>(k)];
        // Decay acts on the stored water before the inflow is mixed in.
        if (tracer.radioactive == 1) content[static_cast<std::size_t>(k)] *= tracer.decayFactor;
      }
      // A negative rank means no inflow concentration can be looked up. It then counts as 0 and
      // the inflow dilutes the content.
      const int r = ZoneRankOf(subbasinCode);
      for (int k = 1; k <= tracerCount; ++k) {
        const auto ki = static_cast<std::size_t>(k);
        const double cin =
            r >= 0 && ki < outletDischarge.size() && static_cast<std::size_t>(r) < outletDischarge[ki].size()
                ? outletDischarge[ki][static_cast<std::size_t>(r)]
                : 0.0;
        content[ki] = Mix(content[ki], cin, V, Vin);
      }
    }
  }

  // The rule sees the volume after withdrawals but without this step's inflow, which it receives
  // in the request.
  const ReleaseResult rule = ApplyOperatingRule(ReleaseRequest{queues, qin.m3s, timeStep, date});
  outflow = rule.release;

  double A = abstr.m3;
  if (date.year > 0) {
    // Transfers arrive in m3/s; each is taken from the content and added to the abstraction booked
    // for the step.
    for (double transfer : rule.reservoirDraws) {
      const double w = s * transfer;
      A += w;
      content[0] -= w;
    }
  }
  content[0] += Vin;
  // The release never takes more than the water present.
  if (content[0] < outflow * timeStep * 60) outflow = content[0] / 60 / timeStep;
  // In a warm-up call neither the release is taken from the content nor the lake surface set
  // again.
  if (date.year > 0) {
    content[0] -= s * outflow;
    SetLakeLevel(content[0]);
  }

  qout.m3 = s * outflow;
  if (lakeModelOn) {
    // dV is what the booked terms explain; err is the part of the real volume change that they do
    // not.
    dV.m3 = qgw.m3 + qin.m3 + prec.m3 - etr.m3 - irrig.m3 - A - qout.m3;
    err.m3 = content[0] - previousContent[0] - dV.m3;
  } else if (date.year > 0) {
    // The books of a reservoir without lake: what its terms explain, and what a withdrawal
    // beyond its content (booked in full) leaves unexplained.
    dV.m3 = qin.m3 - irrig.m3 - A - qout.m3;
    err.m3 = content[0] - startVolume - dV.m3;
  }
  abstr.m3 = A;
  for (BalanceTerm* t : {&abstr, &irrig, &prec, &qin, &qout, &qgw, &etr, &dV, &err}) SetTerm(*t, s);
  // Puts the original rates back, since multiplying by s and dividing again may change the last
  // digits.
  qin.m3s = q;
  qout.m3s = outflow;
}

void SP_class::BufferOutputRow(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour) {
  // Row numbers run from 1 to rowCapacity. A full buffer is written out first, and the new row
  // becomes row 1.
  if (rowCount < rowCapacity) {
    ++rowCount;
  } else {
    FlushOutput(1);
    valuesPerRow = 0;
    rowCount = 1;
  }
  std::vector<double>& row = rowBuffer[static_cast<std::size_t>(rowCount)];
  std::size_t v = 0;
  for (double x :
       {static_cast<double>(year), static_cast<double>(month), static_cast<double>(day), static_cast<double>(hour)})
    row[v++] = x;
  if (lakeModelOn) {
    row[v++] = VolumeToLevel(content[0]);
    row[v++] = area;
    row[v++] = content[0];
    // This sequence of terms and units must stay in step with kBalanceColumns.
    for (const BalanceTerm* t : {&qin, &qout, &irrig, &qgw, &etr, &prec, &dV, &abstr, &err}) {
      row[v++] = t->m3;
      row[v++] = t->mm;
      row[v++] = t->m3s;
    }
  } else {
    row[v++] = content[0];
    for (const BalanceTerm* t : {&qin, &qout, &irrig, &dV, &abstr, &err}) {
      row[v++] = t->m3;
      row[v++] = t->m3s;
    }
  }
  for (int k = 1; k <= tracerCount; ++k) row[v++] = content[static_cast<std::size_t>(k)];
  // Counts the values behind the four date columns: 3 + 9 * 3 = 30 with the lake model, plus one
  // per tracer. FlushOutput prints exactly this many.
  valuesPerRow = (lakeModelOn ? 30 : kValuesWithoutLake) + tracerCount;
}

void SP_class::FlushOutput(int flag) {
  if (flag <= 0 || rowCount == 0) return;
  SigintIgnoredScope quiet;
  *log << "flushing to disk: " << balanceFileName << " (" << static_cast<long>(kOutputBufferBytes) << " buffersize)"
       << "[end-entry]";
  // Append mode keeps the head lines and the rows of earlier flushes.
  std::FILE* f = std::fopen(balanceFileName.c_str(), "a+");
  if (!f) Fatal(*log, 65, "error opening reservoir file ", balanceFileName);
  for (int r = 1; r <= rowCount; ++r) {
    const std::vector<double>& row = rowBuffer[static_cast<std::size_t>(r)];
    std::fprintf(f, "%2.0lf\t%2.0lf\t%2.0lf\t%2.0lf", row[0], row[1], row[2], row[3]);
    for (int v = 0; v < valuesPerRow; ++v) std::fprintf(f, "\t%lg", row[static_cast<std::size_t>(4 + v)]);
    std::fputc('\n', f);
  }
  // The error state must be read before fclose ends the stream. The file is closed and the
  // counters are reset before a failure is reported.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  valuesPerRow = 0;
  rowCount = 0;
  if (failed) Fatal(*log, 65, "error writing reservoir file ", balanceFileName);
}

std::string SP_class::BalanceHeader() const {
  std::string line = lakeModelOn ? kBalanceColumns : kBalanceColumnsWithoutLake;
  for (int k = 1; k <= tracerCount; ++k) {
    line += '\t';
    // The tab is added even when the tracer has no record, so the header keeps as many columns as
    // the rows.
    if (tracerTable && static_cast<std::size_t>(k) < tracerTable->size())
      line += (*tracerTable)[static_cast<std::size_t>(k)].name;
  }
  return line;
}

void SP_class::WriteBalanceHeader() {
  // A new file, not a truncated one: a set-up that fails later leaves an earlier run's table.
  const std::string head = BalanceHeader();
  const std::string text = head + "\nreservoir_" + std::to_string(lakeCode) + "\n" + head + "\n";
  if (!WriteWholeFile(balanceFileName, text))
    Fatal(*log, 37, "error opening ", balanceFileName, " for reservoir ", lakeCode);
}

}  // namespace kalmo
