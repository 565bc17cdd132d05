/*
 * Packs a river link cell into a fixed 32-byte record and unpacks it, with both directions sharing
 * the same hand-kept offsets.
 */
#include "framework/river_link.h"

#include <bit>
#include <cstring>

namespace kalmo {

namespace {

// The copies below use native byte order, so a big-endian build must stop here.
static_assert(std::endian::native == std::endian::little, "the link wire form is little-endian");

void PutInt(unsigned char* out, int v) { std::memcpy(out, &v, 4); }
int GetInt(const unsigned char* in) {
  int v;
  std::memcpy(&v, in, 4);
  return v;
}

}  // namespace

// Fields are copied one by one because memory order differs: the struct holds elevation before
// index, the wire has index at 20 and elevation at 24.
std::array<unsigned char, RiverLinkCell::kWireSize> RiverLinkCell::ToWire() const {
  std::array<unsigned char, kWireSize> bytes{};
  PutInt(bytes.data() + 0, row);
  PutInt(bytes.data() + 4, column);
  PutInt(bytes.data() + 8, linkNumber);
  PutInt(bytes.data() + 12, bandOwner);
  PutInt(bytes.data() + 16, linkOwner);
  PutInt(bytes.data() + 20, index);
  std::memcpy(bytes.data() + 24, &elevation, 8);
  return bytes;
}

RiverLinkCell RiverLinkCell::FromWire(const unsigned char* bytes) {
  RiverLinkCell c;
  c.row = GetInt(bytes + 0);
  c.column = GetInt(bytes + 4);
  c.linkNumber = GetInt(bytes + 8);
  c.bandOwner = GetInt(bytes + 12);
  c.linkOwner = GetInt(bytes + 16);
  c.index = GetInt(bytes + 20);
  std::memcpy(&c.elevation, bytes + 24, 8);
  return c;
}

}  // namespace kalmo
