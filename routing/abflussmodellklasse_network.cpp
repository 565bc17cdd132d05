// The second pass over [routing_model]: each routing description joined, read and built, and
// the network of tributaries checked so that the downstream walks always end.

#include <algorithm>
#include <sstream>

#include "framework/diagnostics_log.h"
#include "routing/abflussmodellklasse.h"

namespace kalmo {

// Skips the lines in front of the descriptions, then joins, parses and builds one description
// after another. With 3 column descriptors, 10 lines are skipped.
void abflussmodellklasse::SecondPass() {
  FindSection("[routing_model]", true);
  std::string line;
  for (int k = 0; k < columnDescriptorCount + 7; ++k) {
    if (!ReadLine(line))
      Fatal(*log, 38, "error searching the second time for routing descriptions\nthe first run was ok., but not ",
            "the second");
  }
  fitLinear = MakeFitTable(zoneCount);
  fitLog = MakeFitTable(zoneCount);
  bool hadLineEnd = false;
  if (!ReadDescriptionLine(line, hadLineEnd))
    Fatal(*log, 38, "rerror reading routing description \n2nd run, (1st run: o.k.)");
  int number = 0;
  // JoinDescription leaves in line the first line it did not use, so each turn begins with the
  // next "TG" line already read. The loop also ends once routingCount descriptions are built.
  while (line.find("TG") != std::string::npos && number < routingCount) {
    ++number;
    LogEntry(*log, "", "reading routing description ", number);
    RoutingDescription& d = descriptions[static_cast<std::size_t>(number)];
    d.Parse(*log, JoinDescription(line, number), number);
    BuildRouting(d);
  }
  // Fewer descriptions than routingCount would leave empty slots in routings, which later loops
  // dereference from 1 to routingCount.
  if (number < routingCount) Fatal(*log, 38, "rerror reading routing description \n2nd run, (1st run: o.k.)");
}

// Appends lines until one starts a new description ("TG") or holds no element keyword. line is
// both input and output: it enters as the head line and leaves as the first line that is not part
// of this text.
std::string abflussmodellklasse::JoinDescription(std::string& line, int number) {
  std::string text;
  bool hadLineEnd = true;
  for (;;) {
    if (line.size() > RoutingDescription::kMaxLineLength)
      Fatal(*log, 40, "string is too long (max. ", 2400, " chars):\n", line);
    text += line;
    if (text.size() > RoutingDescription::kMaxTextLength)
      Fatal(*log, 40, "routing description ", number, " is too long (max. ", RoutingDescription::kMaxTextLength,
            " chars):\n", text.substr(0, 200), "...");
    // The end of a description shows only in the line behind it, so a failed read is fatal here
    // even after the last description.
    if (!ReadDescriptionLine(line, hadLineEnd))
      Fatal(*log, 38, "unexpected end of control file reached reading routing descriptions");
    if (line.find("TG") != std::string::npos || !RoutingDescription::HasElementKeyword(line)) return text;
  }
}

// Creates the routing object of one description and fills it in a fixed order: channels of OL,
// SUMTRIB and ZL, then AL, then SP. The tributaries are entered in the network on the way.
void abflussmodellklasse::BuildRouting(RoutingDescription& d) {
  const int tgIndex = CheckedIndex(d.tgCode);
  if (tgIndex == 0) Fatal(*log, 41, "there is no subbasin with code ", d.tgCode);
  // A sub-basin can head only one description, since routingOf holds a single number for each.
  const int other = network.routingOf[static_cast<std::size_t>(tgIndex)];
  if (other != 0)
    Fatal(*log, 41, "subbasin ", d.tgCode, " is the routing sub-basin (TG) of routing descriptions ", other, " and ",
          d.number);

  int error = 0;
  auto routing = std::make_unique<routingclass>(error, log, settings, zoneCount, timeStepMinutes, d.totalArea,
                                                d.relativeAreaFactor, d.counts, d.tgCode, &abfrel, ZoneRankTable,
                                                tracers, tracerTableIn, lakeSwitch, readGrids);
  if (error != 0) throw error;
  // The reference stays valid after the move below, because only the pointer changes hands and the
  // object stays where it is.
  routingclass& r = *routing;
  routings[static_cast<std::size_t>(d.number)] = std::move(routing);
  network.routingOf[static_cast<std::size_t>(tgIndex)] = d.number;

  // j numbers the channels across OL, SUMTRIB and ZL without restarting: with 2 OL, 1 SUMTRIB and
  // 1 ZL they get 1 and 2, 3, and 4.
  int j = 0;
  for (const TributaryElement& e : d.ol) {
    AddTributary(d, e.code, "OL");
    r.SetChannelParameters(++j, e.code, nullptr, subIntervals, startFromObserved, e.values, minSpecificDischarge,
                           maxSpecificDischarge, tableIntervals, true);
  }
  for (const TributaryElement& e : d.sumtrib) {
    AddTributary(d, e.code, "SUMTRIB");
    // The first entry holds the count and the codes follow from index 1: joined codes 12 and 15
    // give {2, 12, 15}.
    std::vector<int> members{static_cast<int>(e.joined.size())};
    for (int code : e.joined) {
      // The joined sub-basins are linked to the TG just like the element's own code, so a code
      // given in both places stops the run as a double tributary.
      AddTributary(d, code, "SUMTRIB");
      members.push_back(code);
    }
    r.SetChannelParameters(++j, e.code, &members, subIntervals, startFromObserved, e.values, minSpecificDischarge,
                           maxSpecificDischarge, tableIntervals, true);
  }
  int k = 0;
  for (const InflowElement& e : d.zl) {
    // Inflow arrays are indexed by sub-basin count + inflow number.
    if (e.number > zlTotal || e.number < 1)
      Fatal(*log, 42, "there is/are only ", zlTotal, " inflow(s) for the entire basin,\n but the codes ranges from 1 ",
            "to at least ", e.number, "! in ", moduleName, " (routing description ", d.number, ", TG ", d.tgCode, ")");
    // k counts the inflows within this description, while e.number is their number in the entire
    // basin.
    r.SetInflow(++k, e.number, e.mode, e.fileName, e.first, e.second, e.constant, startDate);
    r.SetChannelParameters(++j, e.number, nullptr, subIntervals, startFromObserved, e.values, minSpecificDischarge,
                           maxSpecificDischarge, tableIntervals, false);
  }
  std::size_t position = 0;
  for (int a = 1; a <= d.counts.al; ++a) r.SetAblaufModus(a, d.text, position, subIntervals, startDate);
  // One stream serves all SP elements, so each call goes on reading where the one before stopped.
  std::istringstream elements(d.text);
  // Reservoirs are numbered behind all other elements: with 2 OL, 1 SUMTRIB, 1 ZL and 1 AL, before
  // is 5 and the first SP gets 6.
  const int before = d.counts.ol + d.counts.sumtrib + d.counts.zl + d.counts.al;
  for (int e = 1; e <= d.counts.sp; ++e) r.SetSpeicherParams(before + e, elements, subIntervals);
  if (r.routingSum.empty()) {
    // Without channels the routing still routes its own runoff with the head line's sub-intervals.
    r.subIntervals = subIntervals;
    // One row for each index 0..tracers, each with slots 0..subIntervals: 2 tracers and 4
    // sub-intervals give 3 rows of 5 zeros.
    r.routingSum.assign(static_cast<std::size_t>(tracers) + 1,
                        std::vector<double>(static_cast<std::size_t>(subIntervals) + 1, 0.0));
    r.channelInflow = r.routingSum;
  }
}

// Links one sub-basin to the TG it flows into. All checks come before the first write, so a
// rejected link leaves the network unchanged.
void abflussmodellklasse::AddTributary(const RoutingDescription& d, int code, const std::string& element) {
  const int index = CheckedIndex(code);
  if (index == 0)
    Fatal(*log, 41, "there cant be a tributary with code ", code, " for no subbasin (according to zones)\n", "(",
          element, " element of routing description ", d.number, ", TG ", d.tgCode, ")");
  if (code == d.tgCode)
    Fatal(*log, 41, "subbasin ", d.tgCode, ": code of tributary ", code, ") is equal to subbasin code!\nIt is not ",
          "allowed to rout the outflow of a subbasin back into \nthe same subbasin. Use a reservoir instead.\n");
  const int tgIndex = CheckedIndex(d.tgCode);
  auto& target = network.target;
  // Each sub-basin has at most one downstream neighbour; 0 means none has been set so far.
  const int before = target[static_cast<std::size_t>(index)];
  if (before != 0)
    Fatal(*log, 41, "subbasin ", code, " is a tributary twice: of subbasin ",
          (*ZoneTable)[static_cast<std::size_t>(before)].zonenwert, " and of subbasin ", d.tgCode, " (", element,
          " element of routing description ", d.number, ")");
  // The water of the tributary must never come back to it downstream.
  int steps = 0;
  // Follows the links downstream from the TG. If 1 flows into 2 and 2 into 3, adding 3 as a
  // tributary of 1 visits 1, 2 and then 3, and is refused. The step limit ends the walk even if
  // the links already held a cycle.
  for (int at = tgIndex; at != 0 && steps <= zoneCount; at = target[static_cast<std::size_t>(at)], ++steps) {
    if (at == index)
      Fatal(*log, 41, "the tributary ", code, " of subbasin ", d.tgCode, " (routing description ", d.number,
            ") closes a cycle: its water would flow back into it");
  }
  auto& list = network.tributaries;
  // Slot 0 is left out of the search and a zero marks a free slot.
  const auto free = std::find(list.begin() + 1, list.end(), 0);
  if (free != list.end()) *free = index;
  target[static_cast<std::size_t>(index)] = tgIndex;
}

// Needs the complete network, so it can run only after all descriptions are built: a tributary's
// own description may be read after the link to it is made.
void abflussmodellklasse::CheckRoutingOrder() {
  // A description uses the routed outflow of its tributaries' descriptions of the same step,
  // so those must come first.
  for (int i = 1; i <= zoneCount; ++i) {
    const int into = network.target[static_cast<std::size_t>(i)];
    if (into == 0) continue;
    const int upstream = network.routingOf[static_cast<std::size_t>(i)];
    const int downstream = network.routingOf[static_cast<std::size_t>(into)];
    // An upstream number of 0, a tributary without a description of its own, always passes.
    // Description 2 flowing into 5 is accepted, 5 flowing into 2 is not.
    if (upstream > downstream)
      Fatal(*log, 41, "routing description ", downstream, " (TG ",
            (*ZoneTable)[static_cast<std::size_t>(into)].zonenwert, ") must come after routing description ", upstream,
            " (TG ", (*ZoneTable)[static_cast<std::size_t>(i)].zonenwert, ") of its tributary");
  }
}

}  // namespace kalmo
