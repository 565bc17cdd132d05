/*
 * Walks the header of a classic netCDF file in the order the format stores it and refuses the file
 * when a count, an offset or a size cannot fit the file's real length. Fits checks the first four
 * bytes and hands the header bytes to a HeaderWalk; Walk then goes through dimensions, attributes
 * and variables over that one moving position. The fields have no index, so each must be consumed
 * even when its value is unused. A failed check throws Bad, which Fits turns into the reason and
 * false.
 */
#include "framework/classic_netcdf_header.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace kalmo {

namespace {

constexpr std::uint32_t kDimensionTag = 0x0A;
constexpr std::uint32_t kVariableTag = 0x0B;
constexpr std::uint32_t kAttributeTag = 0x0C;
// A record count equal to this leaves the number of records open, so Walk checks such a file for
// one record per variable.
constexpr std::uint64_t kStreaming = 0xFFFFFFFFu;
// Headers are small; a larger one is read only as far as this.
constexpr std::uint64_t kMaxHeaderBytes = std::uint64_t{64} << 20;

struct Bad {
  std::string reason;
};

// Big-endian reading over the header bytes, each count checked against the file size.
class HeaderWalk {
 public:
  HeaderWalk(std::vector<unsigned char> bytes, std::uint64_t fileSize, int version)
      : fileSize(fileSize), bytes(std::move(bytes)), version(version) {}

  std::uint64_t Unsigned(int width) {
    // Checked before the loop, so `position` never passes the end of `bytes`; Skip relies on that
    // when it subtracts.
    if (position + static_cast<std::uint64_t>(width) > bytes.size()) throw Bad{"the header ends early"};
    std::uint64_t v = 0;
    for (int k = 0; k < width; ++k) v = (v << 8) | bytes[position++];
    return v;
  }
  std::uint64_t Tag() { return Unsigned(4); }
  // Counts and lengths: 8 bytes in CDF-5, else 4.
  std::uint64_t Count() { return Unsigned(version == 5 ? 8 : 4); }
  // File offsets take 4 bytes in version 1 and 8 in versions 2 and 5, unlike counts, which grow
  // only in version 5.
  std::uint64_t Offset() { return Unsigned(version == 1 ? 4 : 8); }

  // A count of items of at least `leastBytes` each that must fit in the rest of the file.
  std::uint64_t CountOf(std::uint64_t leastBytes, const char* what) {
    const std::uint64_t n = Count();
    // Divides instead of multiplying `n` by `leastBytes`, which could overflow: with 100 bytes
    // left and 12 per item, 8 passes and 9 is refused.
    if (n > (fileSize - std::min<std::uint64_t>(position, fileSize)) / leastBytes) {
      throw Bad{"the header gives " + std::to_string(n) + " " + what + ", more than the file can hold"};
    }
    return n;
  }
  void Skip(std::uint64_t count, const char* what) {
    if (count > bytes.size() - position) throw Bad{std::string("the header ends inside ") + what};
    position += count;
  }
  void Name() { Skip(Padded(CountOf(1, "bytes in a name")), "a name"); }
  // Rounds up to a multiple of 4, as names and attribute values are padded in the header: 5
  // becomes 8, 8 stays 8.
  static std::uint64_t Padded(std::uint64_t n) { return (n + 3) / 4 * 4; }

  std::uint64_t fileSize;

 private:
  std::vector<unsigned char> bytes;
  std::uint64_t position = 4;
  int version;
};

std::uint64_t TypeSize(std::uint64_t type) {
  switch (type) {
    case 1:
    case 2:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 5:
    case 9:
      return 4;
    case 6:
    case 10:
    case 11:
      return 8;
    default:
      throw Bad{"unknown value type " + std::to_string(type)};
  }
}

void Attributes(HeaderWalk& walk) {
  const std::uint64_t tag = walk.Tag();
  if (tag != 0 && tag != kAttributeTag) throw Bad{"attribute list expected"};
  const std::uint64_t count = walk.CountOf(12, "attributes");
  if (tag == 0 && count != 0) throw Bad{"attribute list expected"};
  for (std::uint64_t a = 0; a < count; ++a) {
    walk.Name();
    const std::uint64_t size = TypeSize(walk.Tag());
    const std::uint64_t values = walk.CountOf(size, "attribute values");
    // CountOf has bounded `values` by the file size over `size`, so this product cannot overflow.
    walk.Skip(HeaderWalk::Padded(values * size), "attribute values");
  }
}

void Walk(HeaderWalk& walk) {
  const std::uint64_t records = walk.Count();
  const std::uint64_t fileSize = walk.fileSize;
  std::uint64_t tag = walk.Tag();
  if (tag != 0 && tag != kDimensionTag) throw Bad{"dimension list expected"};
  const std::uint64_t dimensionCount = walk.CountOf(8, "dimensions");
  // CountOf allowed one dimension per 8 bytes left, so this vector takes no more room than the
  // file.
  std::vector<std::uint64_t> lengths(dimensionCount);
  for (auto& length : lengths) {
    walk.Name();
    length = walk.Count();
  }
  Attributes(walk);
  tag = walk.Tag();
  if (tag != 0 && tag != kVariableTag) throw Bad{"variable list expected"};
  const std::uint64_t variableCount = walk.CountOf(24, "variables");
  for (std::uint64_t v = 0; v < variableCount; ++v) {
    walk.Name();
    const std::uint64_t rank = walk.CountOf(4, "dimensions of a variable");
    // Values of one record (or of the whole variable), counted so that no product overflows.
    std::uint64_t values = 1;
    bool recordVariable = false;
    for (std::uint64_t d = 0; d < rank; ++d) {
      const std::uint64_t id = walk.Count();
      if (id >= lengths.size())
        throw Bad{"a variable names dimension " + std::to_string(id) + " of " + std::to_string(lengths.size())};
      // Length 0 marks the record dimension; in first place it is left out of the product, and
      // `records` is multiplied in later.
      if (lengths[id] == 0 && d == 0) {
        recordVariable = true;
        continue;
      }
      // In a file of 1000 bytes, lengths 20 and 60 stop here: 20 is more than 1000 / 60 = 16.
      if (lengths[id] != 0 && values > fileSize / lengths[id]) throw Bad{"a variable is larger than the file"};
      values *= lengths[id];
    }
    Attributes(walk);
    const std::uint64_t size = TypeSize(walk.Tag());
    walk.Count();  // vsize: informative, wrong in large files
    const std::uint64_t begin = walk.Offset();
    if (values > fileSize / size) throw Bad{"a variable is larger than the file"};
    std::uint64_t bytes = values * size;
    if (recordVariable && records != kStreaming) {
      if (bytes != 0 && records > fileSize / bytes) throw Bad{"the records are larger than the file"};
      bytes *= records;
    }
    // `begin` is compared first, since `fileSize - begin` would wrap round for a start beyond the
    // end.
    if (begin > fileSize || bytes > fileSize - begin) throw Bad{"a variable reaches beyond the end of the file"};
  }
}

}  // namespace

bool ClassicNetcdfHeader::Fits(const std::string& fileName, std::string& reason) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return true;  // the library reports what cannot be opened
  std::error_code error;
  const std::uint64_t fileSize = std::filesystem::file_size(fileName, error);
  if (error) return true;
  unsigned char magic[4] = {};
  if (!in.read(reinterpret_cast<char*>(magic), 4) || magic[0] != 'C' || magic[1] != 'D' || magic[2] != 'F') {
    return true;
  }
  const int version = magic[3];
  if (version != 1 && version != 2 && version != 5) {
    reason = "unknown classic format version " + std::to_string(version);
    return false;
  }
  // A header running past the cap is refused by the walk as ending early.
  std::vector<unsigned char> bytes(static_cast<std::size_t>(std::min(fileSize, kMaxHeaderBytes)));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  HeaderWalk walk(std::move(bytes), fileSize, version);
  try {
    Walk(walk);
  } catch (const Bad& bad) {
    reason = bad.reason;
    return false;
  }
  return true;
}

}  // namespace kalmo
