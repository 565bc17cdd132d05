#pragma once
// The run's register of statistics tables: each table enters the block that describes its
// latest row, and the external-coupling exchange finds it there by title.

#include <cstdint>
#include <vector>

namespace kalmo {

inline constexpr int kStatisticsRegistryCapacity = 200;

// Ten 8-byte slots. The date and the value count are copied when the table registers; the
// five pointers share the table's own arrays, so a reader sees every new row.
struct StatisticsRegistryEntry {
  long year = 0;
  long month = 0;
  long day = 0;
  long hour = 0;
  long valueCount = 0;                 // columns + 1; columns 1..valueCount-1 are zone values
  double* latestValues = nullptr;      // values of the latest completed row, by column
  double* exchangeSums = nullptr;      // used only by the external-coupling exchange
  double* areaFractions = nullptr;     // area fraction per column
  const char* title = nullptr;         // "<title>_submodel:<module>"
  std::uint64_t* zoneCodes = nullptr;  // zone code per column

  bool IsFree() const { return latestValues == nullptr; }
};
static_assert(sizeof(StatisticsRegistryEntry) == 10 * 8, "ten 8-byte slots");

// Capacity entries plus one spare, all free. The tables' WriteHeader takes Entries() and Capacity().
class StatisticsRegistry {
 public:
  StatisticsRegistry() : entries(kStatisticsRegistryCapacity + 1) {}
  StatisticsRegistryEntry* Entries() { return entries.data(); }
  int Capacity() const { return kStatisticsRegistryCapacity; }
  StatisticsRegistryEntry& operator[](int index) { return entries[static_cast<std::size_t>(index)]; }
  const StatisticsRegistryEntry& operator[](int index) const { return entries[static_cast<std::size_t>(index)]; }

 private:
  std::vector<StatisticsRegistryEntry> entries;
};

}  // namespace kalmo
