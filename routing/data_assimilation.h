#pragma once
// Data assimilation: at the dates its list files give, model state is overwritten with
// observations. Grid rules replace a whole grid of the grid table (on every process, each on
// its own cells), optionally keeping the liquid/solid ratio of the snow storages; reservoir
// rules set the water level of a reservoir or lake (on rank 0, where the routing holds them),
// after which the ponding storage of the lake cells goes back to the processes that own them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/teilmodellklasse.h"
#include "routing/data_assimilation_entity.h"

namespace kalmo {

class ReservoirLevelSetter;

class data_assimilation : public teilmodellklasse {
 public:
  static constexpr int kControlFileEndCode = 103;

  // Reads "[data_assimilation]" (it may be absent: the model is then off). `reservoirs` may
  // be null when the run has no reservoirs; `lakeCellsPerMPIRank` may be empty, the counts
  // are then made here from "lake_codes" when a reservoir rule needs them. Failures are
  // reported through `errorCode` on every process alike.
  data_assimilation(int& errorCode, const SubmodelContext& context, const AssimilationStartDate& start,
                    ReservoirLevelSetter* reservoirs, std::vector<std::int64_t> lakeCellsPerMPIRank);
  ~data_assimilation() override;

  void DeleteModule() override;
  void InitTracers(int& errorCode, int count, TracerTable* table, StatisticsRegistryEntry* registry,
                   int registrySize) override;
  int FreeTracers() override;
  // Collective: every process calls it each step.
  int RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) override;
  // The model buffers no output.
  void FlushBuffers() {}

  // Reads the next rule block of the section: its first line and the lines up to the one
  // that closes its braces (blank lines before a block are passed over). Fatal (103) when
  // the control file ends inside the block.
  std::string ReadRuleBlock(int ruleNumber);

  int RuleCount() const { return ruleCount; }
  const std::vector<std::unique_ptr<data_assimilation_entity>>& Rules() const { return rules; }
  ReservoirLevelSetter* Reservoirs() const { return reservoirs; }
  int PondingGridIndex() const { return pondingGridIndex; }
  // Whether a grid rule aims at the grid table entry `index`, and whether one replaced it in
  // the last step.
  bool TargetsGrid(int index) const;
  bool ReplacedGrid(int index) const;
  int LakeCodeGridIndex() const { return lakeCodeGridIndex; }

 private:
  void Construct(const AssimilationStartDate& start);
  // Each process's count of lake cells, the same on every process.
  void CountLakeCells();

  int ruleCount = 0;
  std::vector<std::unique_ptr<data_assimilation_entity>> rules;
  std::vector<std::int64_t> lakeCellsPerMPIRank;
  int pondingGridIndex = 0;
  int lakeCodeGridIndex = 0;
  ReservoirLevelSetter* reservoirs = nullptr;
  std::vector<int> replacedGrids;  // grid table entries replaced in the last step
};

}  // namespace kalmo
