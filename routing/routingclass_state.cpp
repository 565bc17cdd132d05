// The state of one routing description in the storage file: translation queues, the retention
// of every sub-channel, the river records of its sub-basins and its reservoirs. Every value is
// written with 17 significant digits, so a warm start continues with exactly the state the
// previous run ended with.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "routing/reservoir_operating_rule.h"
#include "routing/routing_state_reader.h"
#include "routing/routingclass.h"

namespace kalmo {

namespace {

void Put(std::string& out, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n > 0) out.append(buffer, static_cast<std::size_t>(std::min(n, static_cast<int>(sizeof buffer) - 1)));
}

// The word of `text` that starts at or after `from` (blanks skipped), empty at the end.
std::string WordAt(const std::string& text, std::size_t from) {
  const std::size_t begin = text.find_first_not_of(" \t\r\n", from);
  if (begin == std::string::npos) return {};
  const std::size_t end = text.find_first_of(" \t\r\n", begin);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// `word` as one whole number (not its leading digits: "12x" is none).
bool WholeNumber(const std::string& word, long& value) {
  if (word.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtol(word.c_str(), &end, 10);
  return *end == '\0' && errno != ERANGE && value >= std::numeric_limits<int>::min() &&
         value <= std::numeric_limits<int>::max();
}

// The queue position that follows the retention line's description (absent in older files):
// false without one; `word` receives the text found where the position belongs.
bool QueuePositionAfterLabel(const std::string& rest, int& position, std::string& word) {
  word.clear();
  const std::size_t close = rest.find(')');
  if (close == std::string::npos) return false;
  const std::size_t label = rest.find_first_not_of(" \t", close + 1);
  if (label == std::string::npos || rest.compare(label, 8, "queuePos") != 0) return false;
  word = WordAt(rest, label + 8);
  long value = 0;
  if (!WholeNumber(word, value)) return false;
  position = static_cast<int>(value);
  return true;
}

// The end of the queued water that follows the queue position (absent in older files): false
// without one; `word` receives the text found where it belongs.
bool ArrivalAfterPosition(const std::string& rest, double& arrival, std::string& word) {
  word.clear();
  const std::size_t label = rest.find(" arrival ");
  if (label == std::string::npos) return false;
  word = WordAt(rest, label + 9);
  if (word.empty()) return false;
  char* end = nullptr;
  arrival = std::strtod(word.c_str(), &end);
  return *end == '\0' && std::isfinite(arrival);
}

}  // namespace

void routingclass::WriteQueueState(std::string& out, int index, int size, bool inflow) const {
  for (int c = 0; c <= tracerCount; ++c) {
    Put(out,
        inflow ? "%d %d (tracer/flow index and external inflow)\n"
               : "%d %d (tracer/flow index and tributary subbasin)\n",
        c, index);
    const std::vector<double>& line = (*tracerQueue)[static_cast<std::size_t>(c)][static_cast<std::size_t>(index)];
    for (int p = 1; p <= size; ++p) {
      Put(out, "%.17g ", p < static_cast<int>(line.size()) ? line[static_cast<std::size_t>(p)] : 0.0);
      if (p % 10 == 0) out += '\n';
    }
    // An inflow's component lines follow its values on the same line; only the last ends it.
    if (!inflow || c == tracerCount) out += '\n';
  }
}

void routingclass::WriteRetentionState(std::string& out, int j) const {
  const WqTable& w = wqtab[static_cast<std::size_t>(j)];
  for (int k = 1; k <= static_cast<int>(w.subchannels); ++k) {
    const auto ki = static_cast<std::size_t>(k);
    for (int s = 1; s <= subIntervals; ++s) Put(out, "%.17g ", w.Qaus[ki][static_cast<std::size_t>(s)]);
    Put(out, " (wqtab[local tributary %d].Qaus[subchannel %d][1..%d])\n", j, k, subIntervals);
    // The queue position follows the description: readers of older files skip it.
    // The end of the queued water: with a delay between table points it lies within a position.
    Put(out, "%.17g (wqtab[local tributary %d].qvzuq[subchannel %d]) queuePos %d arrival %.17g\n", w.qvzuq[ki], j, k,
        w.queuePos[ki], w.arrival[ki]);
  }
}

void routingclass::WriteRoutingState(std::string& out) const {
  Put(out, "%d (routing subbasin with tributaries", routingCode);
  for (int j = 1; j <= olCount; ++j) Put(out, " %d", channelCodes[static_cast<std::size_t>(j)]);
  out += '\n';
  for (int j = 1; j <= olCount + sumtribCount; ++j) {
    const int size = wqtab[static_cast<std::size_t>(j)].storageElements + subIntervals;
    auto group = [&](int i) {
      WriteQueueState(out, i, size, false);
      WriteRetentionState(out, j);
      if (riverflow_table) {
        const SubbasinRiverRecord& record = riverflow_table[i];
        for (int c = 0; c <= tracerCount && c < SubbasinRiverRecord::kFlowComponents; ++c)
          Put(out, "%.17g ", record.flow[c]);
        Put(out, "(riverflow_table[%d].flow_mm[%d])\n", i, tracerCount + 1);
        Put(out, "%.17g %.17g (riverflow_table[%d].flowm3s/speed\n", record.discharge, record.wqValue, i);
      }
    };
    ForChannelSubbasins(j, group);
  }
  for (int k = 1; k <= inflowCount; ++k) {
    const int j = olCount + sumtribCount + k;
    const int g = FlowIndex(j);
    WriteQueueState(out, g, wqtab[static_cast<std::size_t>(j)].storageElements + subIntervals, true);
    // The inflow's own channel: its retention goes on after a warm start.
    WriteRetentionState(out, j);
  }
  Put(out, "%d (number of reservoirs)\n", reservoirCount);
  for (int k = 1; k <= reservoirCount; ++k) WriteReservoirState(out, k);
  out += "\n\n";
}

void routingclass::ReadQueueState(RoutingStateReader& in, int index, int size, int expectedIndex,
                                  const char* indexMessage) {
  for (int c = 0; c <= tracerCount; ++c) {
    ++in.position;
    const int component = in.Integer("the tracer code");
    if (component != c)
      Fatal(*log, RoutingStateReader::kErrorCode, "error reading tracer code in file ", in.FileName(), " (position ",
            in.position, ")");
    const int flow = in.Integer("the tributary index");
    if (flow != expectedIndex)
      Fatal(*log, RoutingStateReader::kErrorCode, indexMessage, in.FileName(), " (position ", in.position, ")");
    in.RestOfLine();
    std::vector<double>& line = (*tracerQueue)[static_cast<std::size_t>(c)][static_cast<std::size_t>(index)];
    if (static_cast<int>(line.size()) < size + 1) line.resize(static_cast<std::size_t>(size) + 1, 0.0);
    for (int p = 1; p <= size; ++p) line[static_cast<std::size_t>(p)] = in.Number("a queue value");
  }
}

void routingclass::ReadRetentionState(RoutingStateReader& in, int j) {
  WqTable& w = wqtab[static_cast<std::size_t>(j)];
  for (int k = 1; k <= static_cast<int>(w.subchannels); ++k) {
    const auto ki = static_cast<std::size_t>(k);
    in.position += 2;
    for (int s = 1; s <= subIntervals; ++s)
      w.Qaus[ki][static_cast<std::size_t>(s)] = in.Number("a sub-channel outflow");
    in.RestOfLine();
    // The share is 0 or one of the table's, which the table's levelling can leave below 0.
    double lowestShare = 0.0, highestShare = 1.0;
    for (std::size_t p = 1; p < w.floodShare.size(); ++p) {
      lowestShare = std::min(lowestShare, w.floodShare[p]);
      highestShare = std::max(highestShare, w.floodShare[p]);
    }
    w.qvzuq[ki] = in.NumberIn("a flood-plain share", lowestShare, highestShare);
    int position = 0;
    std::string found;
    const std::string rest = in.RestOfLine();
    if (!QueuePositionAfterLabel(rest, position, found)) {
      if (found.empty()) continue;
      in.Refuse("queuePos \"" + found + "\" of sub-channel " + std::to_string(k) + " of channel " + std::to_string(j) +
                " is not a whole number");
    }
    // The step reads and fills the queue from this position on: it must lie in the sub-channel's
    // own part of the queue, between the end of its outflow window and its last place.
    const int N = subIntervals;
    const int S = w.delta[1] + N;
    const int low = (k - 1) * S + N;
    const int high = std::min(k * S, w.storageElements + N);
    if (position < low || position > high)
      in.Refuse("queuePos " + std::to_string(position) + " of sub-channel " + std::to_string(k) + " of channel " +
                std::to_string(j) + " lies outside its queue (" + std::to_string(low) + " .. " + std::to_string(high) +
                ")");
    w.queuePos[ki] = position;
    // Older files end the water at the position; otherwise it ends within the position's place.
    double arrival = position - (k - 1) * S;
    if (ArrivalAfterPosition(rest, arrival, found)) {
      if (!(arrival >= N && std::ceil(arrival) == position - (k - 1) * S))
        in.Refuse("arrival " + found + " of sub-channel " + std::to_string(k) + " of channel " + std::to_string(j) +
                  " does not end at its queue position " + std::to_string(position));
    } else if (!found.empty()) {
      in.Refuse("arrival \"" + found + "\" of sub-channel " + std::to_string(k) + " of channel " + std::to_string(j) +
                " is not a number");
    }
    w.arrival[ki] = arrival;
  }
}

void routingclass::ReadRoutingState(std::FILE* file, const std::string& fileName) {
  RoutingStateReader in(file, fileName, *log);
  in.position = 1;
  const int code = in.Integer("the routing sub-basin code");
  if (code != routingCode)
    Fatal(*log, RoutingStateReader::kErrorCode, "error reading subbasin code in file ", fileName, " (position ", 1,
          ")");
  in.RestOfLine();
  for (int j = 1; j <= olCount + sumtribCount; ++j) {
    const int size = wqtab[static_cast<std::size_t>(j)].storageElements + subIntervals;
    ForChannelSubbasins(j, [&](int i) {
      ReadQueueState(in, i, size, i, "error reading tributary index in file ");
      ReadRetentionState(in, j);
      if (riverflow_table) {
        SubbasinRiverRecord& record = riverflow_table[i];
        in.position += 2;
        for (int c = 0; c <= tracerCount; ++c) {
          const double v = in.Number("a river record flow");
          if (c < SubbasinRiverRecord::kFlowComponents) record.flow[c] = v;
        }
        in.RestOfLine();
        record.discharge = in.Number("a river record discharge");
        record.wqValue = in.Number("a river record velocity");
        in.RestOfLine();
      }
    });
  }
  for (int k = 1; k <= inflowCount; ++k) {
    const int j = olCount + sumtribCount + k;
    const int g = FlowIndex(j);
    ReadQueueState(in, g, wqtab[static_cast<std::size_t>(j)].storageElements + subIntervals, g,
                   "error reading tributary index in file ");
    ReadRetentionState(in, j);
  }
  const int count = in.Integer("the number of reservoirs");
  if (count != reservoirCount)
    Fatal(*log, RoutingStateReader::kErrorCode, "error reading reservoir code in file ", fileName, " (position ",
          in.position + 1, ")");
  in.RestOfLine();
  for (int k = 1; k <= reservoirCount; ++k) ReadReservoirState(in, k);
}

void routingclass::WriteReservoirState(std::string& out, int k) const {
  const SP_class& sp = reservoirs[static_cast<std::size_t>(k)];
  for (int c = 0; c <= tracerCount; ++c)
    Put(out, "%.17g ", c < static_cast<int>(sp.content.size()) ? sp.content[static_cast<std::size_t>(c)] : 0.0);
  Put(out, " (reservoir %d)\n", k);
  Put(out, "%d (useRunningAvg reservoir %d)\n", sp.UseRunningAvg, k);
  if (sp.UseRunningAvg > 0) {
    for (const double v : sp.volumeHistory) Put(out, "%.17g ", v);
    out += '\n';
  }
}

void routingclass::ReadReservoirState(RoutingStateReader& in, int k) {
  SP_class& sp = reservoirs[static_cast<std::size_t>(k)];
  if (static_cast<int>(sp.content.size()) < tracerCount + 1)
    sp.content.resize(static_cast<std::size_t>(tracerCount) + 1, 0.0);
  ++in.position;
  // The water of a reservoir is a volume; the tracer values that follow are concentrations.
  for (int c = 0; c <= tracerCount; ++c)
    sp.content[static_cast<std::size_t>(c)] =
        in.NumberIn(c == 0 ? "the water content (m3) of a reservoir" : "a reservoir concentration", 0.0,
                    std::numeric_limits<double>::max());
  in.RestOfLine();
  // Files from before the running average was kept lack its lines: the set-up's values stay.
  const long mark = in.Tell();
  const std::string line = in.RestOfLine();
  if (line.find("useRunningAvg") == std::string::npos) {
    in.Seek(mark);
    return;
  }
  ++in.position;
  // The whole first word: "2.5" is no switch, and reading its 2 would misplace the history.
  const std::string word = WordAt(line, 0);
  long flag = 0;
  if (!WholeNumber(word, flag))
    in.Refuse("the running-average switch of reservoir " + std::to_string(k) + " (\"" + word +
              "\") is not a whole number");
  sp.UseRunningAvg = static_cast<int>(flag);
  if (k < static_cast<int>(reservoirRules.size()) && reservoirRules[static_cast<std::size_t>(k)])
    reservoirRules[static_cast<std::size_t>(k)]->useRunningAvg = sp.UseRunningAvg;
  if (sp.UseRunningAvg <= 0) return;
  ++in.position;
  // The stored history replaces what the spin-up put there, so the average continues the
  // previous run's.
  sp.volumeHistory.clear();
  const std::string volumes = in.RestOfLine();
  const char* p = volumes.c_str();
  for (;;) {
    char* next = nullptr;
    const double v = std::strtod(p, &next);
    if (next == p) break;
    if (!std::isfinite(v) || v < 0)
      in.Refuse("volume " + std::string(p, static_cast<std::size_t>(next - p)) + " in the history of reservoir " +
                std::to_string(k) + " is not a volume");
    sp.volumeHistory.push_back(v);
    p = next;
  }
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (*p != '\0')
    Fatal(*log, RoutingStateReader::kErrorCode, "error reading the routing state in file ", in.FileName(),
          " (position ", in.position, "): unreadable volume history of reservoir ", k);
}

}  // namespace kalmo
