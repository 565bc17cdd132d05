#pragma once
// River links kept whole on one process by the domain decomposition, so that the soil
// model's re-infiltration along a link needs no exchange inside the link.

#include <array>
#include <cstdint>
#include <vector>

namespace kalmo {

struct RiverLinkCell {
  int row = 0;
  int column = 0;
  int linkNumber = 0;
  int bandOwner = 0;   // process whose row band holds the cell
  int linkOwner = 0;   // process that computes the cell's link
  double elevation = 0.0;
  int index = 0;       // position within the link, from 0

  static constexpr std::size_t kWireSize = 32;
  // 32 little-endian bytes: row, column, link, band owner, link owner, index (int32), elevation (double).
  std::array<unsigned char, kWireSize> ToWire() const;
  static RiverLinkCell FromWire(const unsigned char* bytes);
};

class RiverLink {
 public:
  virtual ~RiverLink() = default;
  void SetCells(std::vector<RiverLinkCell> newCells) { cells = std::move(newCells); }
  std::vector<RiverLinkCell>& GetCells() { return cells; }
  const RiverLinkCell& LastCell() const { return cells.back(); }
  void AddCell(const RiverLinkCell& cell) {
    cells.push_back(cell);
    ++cellCount;
  }

  int linkNumber = 0;
  int linkOwner = 0;
  int cellCount = 0;
  std::vector<RiverLinkCell> cells;
};

}  // namespace kalmo
