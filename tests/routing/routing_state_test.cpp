// The routing state in the storage file: a run split by a warm start continues exactly as the
// unbroken run, the state reads back bit for bit, and files that do not fit are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "abfluss_fixture.h"
#include "routing/abflussmodellklasse.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::WriteFile;

class RoutingStateTest : public test::AbflussTest {
 protected:
  // Sub-basins 1 and 2 flow into 3, 3 and 4 (with a constant inflow) into 5.
  std::string Control() const { return Head() + Network() + Tail(); }

  std::unique_ptr<abflussmodellklasse> Make(int storageMode) {
    int error = -1;
    auto m = std::make_unique<abflussmodellklasse>(error, context, &registry, 0, nullptr,
                                                   RoutingStartDate{2000, 1, 1, 1}, storageMode);
    EXPECT_EQ(error, 0) << console.str();
    return m;
  }
  // Runoff that changes from step to step across the table points, so the channels never
  // settle and their delays change.
  void SetRunoff(int step) {
    for (int i = 1; i <= 5; ++i)
      runoff[0][static_cast<std::size_t>(i)] = 0.02 + 0.9 * (1 + std::sin(0.9 * step + i)) * (step % 5 == 2 ? 3 : 1);
  }
  void Start(abflussmodellklasse& m) {
    SetRunoff(0);
    m.SetDischargeSource(&runoff);
    m.SetRiverRecords(records.data());
    m.InitializeRouting();
  }
  // Steps first..last; the outlet discharges of every step appended to `out`.
  void Steps(abflussmodellklasse& m, int first, int last, std::vector<double>& out) {
    for (int step = first; step <= last; ++step) {
      SetRunoff(step);
      m.RunTimeStep(step % 24 + 1, step / 24 + 1, 1, 2000);
      for (int i = 1; i <= 5; ++i) out.push_back(m.outletDischarge[0][static_cast<std::size_t>(i)]);
      out.push_back(records[3].discharge);
    }
  }
  std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  FlowArray runoff{std::vector<double>(6, 0.0)};
  std::vector<SubbasinRiverRecord> records = std::vector<SubbasinRiverRecord>(6);
};

TEST_F(RoutingStateTest, WarmStartContinuesTheUnbrokenRun) {
  WriteFile(context.controlFileName, Control());
  std::vector<double> whole, split;
  {
    auto m = Make(0);
    Start(*m);
    Steps(*m, 1, 20, whole);
    m->DeleteModule();
  }
  const std::string name = "state.txt";
  std::string firstText;
  {
    auto m = Make(0);
    Start(*m);
    m->ReadStorageSection(&name, 0);
    Steps(*m, 1, 10, split);
    firstText = m->StorageSectionText();
    m->SetInitialized(1);
    m->DeleteModule();
    EXPECT_TRUE(m->StorageSectionWritten());
  }
  EXPECT_EQ(ReadAll(dir.File(name)), firstText);
  // The spin-up of the second run starts from other runoff: only the file can give it the state.
  records.assign(6, SubbasinRiverRecord{});
  {
    auto m = Make(1);
    SetRunoff(0);
    for (int i = 1; i <= 5; ++i) runoff[0][static_cast<std::size_t>(i)] = 0.001;
    m->SetDischargeSource(&runoff);
    m->SetRiverRecords(records.data());
    m->InitializeRouting();
    m->ReadStorageSection(&name, 1);
    // Every value reads back exactly: the section written again is the same text.
    EXPECT_EQ(m->StorageSectionText(), firstText);
    Steps(*m, 11, 20, split);
    m->DeleteModule();
  }
  ASSERT_EQ(whole.size(), split.size());
  for (std::size_t k = 0; k < whole.size(); ++k) ASSERT_EQ(whole[k], split[k]) << "value " << k;
}

TEST_F(RoutingStateTest, InflowRetentionIsKeptOnTheInflowsOwnChannel) {
  WriteFile(context.controlFileName, Control());
  auto a = Make(0);
  Start(*a);
  std::vector<double> ignored;
  Steps(*a, 1, 3, ignored);
  // Description 2: channel 1 is the SUMTRIB of 3 and 4, channel 2 the inflow's own channel.
  routingclass& ra = *a->routings[2];
  ASSERT_EQ(ra.inflowCount, 1);
  WqTable& inflowChannel = ra.wqtab[2];
  for (std::size_t k = 1; k < inflowChannel.Qaus.size(); ++k) {
    for (std::size_t s = 1; s < inflowChannel.Qaus[k].size(); ++s)
      inflowChannel.Qaus[k][s] = 0.1 * k + 0.01 * s + 1.0 / 3;
    inflowChannel.qvzuq[k] = 0.25 + k / 7.0;
  }
  const std::string text = a->StorageSectionText();
  WriteFile(dir.File("inflow.txt"), text);

  records.assign(6, SubbasinRiverRecord{});
  auto b = Make(1);
  Start(*b);
  const std::string name = "inflow.txt";
  b->ReadStorageSection(&name, 3);
  const routingclass& rb = *b->routings[2];
  EXPECT_EQ(rb.wqtab[2].Qaus, inflowChannel.Qaus);
  EXPECT_EQ(rb.wqtab[2].qvzuq, inflowChannel.qvzuq);
  EXPECT_EQ(rb.wqtab[1].Qaus, ra.wqtab[1].Qaus);
  EXPECT_EQ(rb.wqtab[2].queuePos, ra.wqtab[2].queuePos);
  a->DeleteModule();
  b->DeleteModule();
}

TEST_F(RoutingStateTest, BlockLayout) {
  WriteFile(context.controlFileName, Control());
  auto m = Make(0);
  Start(*m);
  const std::string text = m->StorageSectionText();
  // The section header, then description 1 with the codes of its OL channels.
  EXPECT_EQ(
      text.rfind("[routing_model]\n3 (routing subbasin with tributaries 1 2\n0 1 (tracer/flow index and tributary "
                 "subbasin)\n",
                 0),
      0u)
      << text.substr(0, 200);
  EXPECT_NE(text.find("(riverflow_table[1].flow_mm[1])\n"), std::string::npos);
  EXPECT_NE(text.find("(wqtab[local tributary 2].qvzuq[subchannel 1]) queuePos "), std::string::npos);
  // The inflow (flow index 5 + 1) with the retention of its own channel 2 of description 2.
  EXPECT_NE(text.find("0 6 (tracer/flow index and external inflow)\n"), std::string::npos);
  // Each description ends with the reservoir count and two line feeds; the section with one more.
  EXPECT_TRUE(text.ends_with("0 (number of reservoirs)\n\n\n\n"));
  // Ten values to a line in the queues.
  const std::size_t queue = text.find("0 1 (tracer/flow index and tributary subbasin)\n") + 47;
  const std::string firstLine = text.substr(queue, text.find('\n', queue) - queue);
  std::istringstream values(firstLine);
  int count = 0;
  for (double v; values >> v;) ++count;
  EXPECT_EQ(count, 10) << firstLine;
  m->DeleteModule();
}

TEST_F(RoutingStateTest, FilesThatDoNotFitAreRefused) {
  WriteFile(context.controlFileName, Control());
  std::string good;
  {
    auto m = Make(0);
    Start(*m);
    good = m->StorageSectionText();
    m->DeleteModule();
  }
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::size_t firstValue = good.find("subbasin)\n") + 10;
  const std::string damaged = good.substr(0, firstValue) + "0.5x" + good.substr(good.find(' ', firstValue));
  auto withFirstValue = [&](const std::string& value) {
    return good.substr(0, firstValue) + value + good.substr(good.find(' ', firstValue));
  };
  // The queue position of the first sub-channel; its value ends the line.
  const std::size_t position = good.find("queuePos ") + 9;
  auto withQueuePos = [&](const std::string& value) {
    return good.substr(0, position) + value + good.substr(good.find('\n', position));
  };
  // Where its queued water ends, which follows the position.
  const std::size_t arrival = good.find(" arrival ", position) + 9;
  auto withArrival = [&](const std::string& value) {
    return good.substr(0, arrival) + value + good.substr(good.find('\n', arrival));
  };
  const std::size_t shareEnd = good.find(" (wqtab[local tributary 1].qvzuq");
  const std::size_t shareStart = good.rfind('\n', shareEnd) + 1;
  const std::string badShare = good.substr(0, shareStart) + "2" + good.substr(shareEnd);
  const struct {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"other routing code", replaced("3 (routing", "4 (routing"), "error reading subbasin code"},
      {"other tracer count", replaced("0 1 (tracer", "1 1 (tracer"), "error reading tracer code"},
      {"other sub-basin", replaced("0 1 (tracer", "0 2 (tracer"), "error reading tributary index"},
      {"reservoirs", replaced("0 (number of reservoirs)", "2 (number of reservoirs)"), "error reading reservoir code"},
      {"short section", good.substr(0, good.size() / 2), "the section ends before"},
      {"unreadable number", damaged, "is not a number"},
      // Values that read as numbers but cannot be state: the run would go on with them.
      {"queue position before the queue", withQueuePos("-40"), "queuePos -40 of sub-channel 1 of channel 1"},
      {"queue position past the queue", withQueuePos("99999999"), "queuePos 99999999 of sub-channel 1"},
      {"queue position with a letter", withQueuePos("12x"),
       "queuePos \"12x\" of sub-channel 1 of channel 1 is not a whole number"},
      {"queued water ending past its position", withArrival("99"),
       "arrival 99 of sub-channel 1 of channel 1 does not end at its queue position"},
      {"queued water ending before the outflow", withArrival("-1"),
       "arrival -1 of sub-channel 1 of channel 1 does not end at its queue position"},
      {"queued water ending nowhere", withArrival("nan"),
       "arrival \"nan\" of sub-channel 1 of channel 1 is not a number"},
      {"NaN discharge in a queue", withFirstValue("nan"), "a queue value nan is not finite"},
      {"infinite discharge in a queue", withFirstValue("-inf"), "a queue value -inf is not finite"},
      {"flood-plain share above 1", badShare, "a flood-plain share 2 is out of range"},
      {"only a mention of the section", "; copied from [routing_model] files\n" + good.substr(16),
       "error looking for the section"},
      {"no section", "[unsatzon_model]\n5 (number of subasins)\n", "error looking for the section"},
  };
  for (const auto& c : cases) {
    WriteFile(dir.File("bad.txt"), c.text);
    auto m = Make(1);
    Start(*m);
    const std::string name = "bad.txt";
    const std::size_t before = console.str().size();
    int code = 0;
    try {
      m->ReadStorageSection(&name, 1);
    } catch (int thrown) {
      code = thrown;
    }
    EXPECT_EQ(code, 71) << c.what;
    EXPECT_NE(console.str().find(c.message, before), std::string::npos) << c.what << "\n"
                                                                        << console.str().substr(before);
    EXPECT_NE(console.str().find("bad.txt", before), std::string::npos) << c.what;
    m->DeleteModule();
  }
  // A value that cannot be state names the section and the line it stands on.
  WriteFile(dir.File("bad.txt"), withQueuePos("-40"));
  const int line = 1 + static_cast<int>(std::count(good.begin(), good.begin() + static_cast<long>(position), '\n'));
  {
    auto m = Make(1);
    Start(*m);
    const std::string name = "bad.txt";
    const std::size_t before = console.str().size();
    EXPECT_THROW(m->ReadStorageSection(&name, 1), int);
    EXPECT_NE(console.str().find("bad.txt, section [routing_model], line " + std::to_string(line), before),
              std::string::npos)
        << console.str().substr(before);
    m->DeleteModule();
  }
  // A comment line that mentions the section before the section itself is passed over.
  WriteFile(dir.File("comment.txt"), "; routing_model state follows\n" + good);
  auto m = Make(1);
  Start(*m);
  const std::string name = "comment.txt";
  EXPECT_NO_THROW(m->ReadStorageSection(&name, 1)) << console.str();
  m->DeleteModule();
}

// With irrigation from the rivers, the water the last step left for the next step's
// irrigation follows the routing states and reads back exactly; a file without these lines
// (a run without irrigation) leaves it at 0, and a line that does not fit is refused.
TEST_F(RoutingStateTest, IrrigationWaterCarriesOver) {
  WriteFile(context.controlFileName, Control());
  std::vector<ZoneRecord> demand(6);
  std::string withWater, withoutWater;
  {
    auto m = Make(0);
    Start(*m);
    withoutWater = m->StorageSectionText();
    m->SetSurfaceWaterIrrigation(demand.data());
    for (int i = 1; i <= 5; ++i) {
      (*m->GetAvailableRiverWater())[0][static_cast<std::size_t>(i)] = 0.1 * i / 3.0;
      (*m->GetAvailableReservoirWater())[0][static_cast<std::size_t>(i)] = i == 4 ? 1e-300 : 0.0;
    }
    withWater = m->StorageSectionText();
    m->DeleteModule();
  }
  EXPECT_NE(withWater.find("0.033333333333333333 0.066666666666666666 0.10000000000000002 "
                           "0.13333333333333333 0.16666666666666666 (irrigation river water[0][1..5])\n"),
            std::string::npos)
      << withWater;
  EXPECT_NE(withWater.find("0 0 0 1e-300 0 (irrigation reservoir water[0][1..5])\n"), std::string::npos);
  const std::string name = "state.txt";
  // The soil model's section follows in the same file.
  WriteFile(dir.File(name), withWater + "[unsatzon_model]\n");
  {
    auto m = Make(1);
    Start(*m);
    m->SetSurfaceWaterIrrigation(demand.data());
    m->ReadStorageSection(&name, 1);
    for (int i = 1; i <= 5; ++i) {
      EXPECT_EQ((*m->GetAvailableRiverWater())[0][static_cast<std::size_t>(i)], 0.1 * i / 3.0);
      EXPECT_EQ((*m->GetAvailableReservoirWater())[0][static_cast<std::size_t>(i)], i == 4 ? 1e-300 : 0.0);
    }
    EXPECT_EQ(m->StorageSectionText(), withWater);
    m->DeleteModule();
  }
  WriteFile(dir.File(name), withoutWater + "[unsatzon_model]\n");
  {
    auto m = Make(1);
    Start(*m);
    m->SetSurfaceWaterIrrigation(demand.data());
    m->ReadStorageSection(&name, 1);
    EXPECT_EQ((*m->GetAvailableRiverWater())[0][1], 0.0);
    m->DeleteModule();
  }
  const std::size_t reservoirLine = withWater.find("0 0 0 1e-300");
  ASSERT_NE(reservoirLine, std::string::npos);
  const std::string shortLine = withWater.substr(0, reservoirLine) + "0 0 (irrigation reservoir water[0][1..5])\n";
  const std::string noReservoirLine = withWater.substr(0, reservoirLine) + "[unsatzon_model]\n";
  for (const std::string& text : {shortLine, noReservoirLine}) {
    WriteFile(dir.File(name), text);
    auto m = Make(1);
    Start(*m);
    m->SetSurfaceWaterIrrigation(demand.data());
    int code = 0;
    try {
      m->ReadStorageSection(&name, 1);
    } catch (int thrown) {
      code = thrown;
    }
    EXPECT_EQ(code, 71);
    EXPECT_NE(console.str().find("irrigation reservoir water[0][1..5]"), std::string::npos);
    m->DeleteModule();
  }
}

TEST_F(RoutingStateTest, UnwritableStorageFileEndsTheRun) {
  WriteFile(context.controlFileName, Control());
  auto m = Make(0);
  Start(*m);
  const std::string name = "no/such/folder/state.txt";
  m->ReadStorageSection(&name, 0);
  m->SetInitialized(1);
  int code = 0;
  try {
    m->DeleteModule();
  } catch (int thrown) {
    code = thrown;
  }
  EXPECT_EQ(code, 64);
  EXPECT_NE(console.str().find("no/such/folder/state.txt"), std::string::npos) << console.str();
  EXPECT_FALSE(m->StorageSectionWritten());
  m->SetInitialized(0);
  m->DeleteModule();
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
