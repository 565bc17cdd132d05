/*
 * Recognises a grid file by its content and returns its header values. The start of the file is
 * tested as ASCII first, then as doubles, then as floats, with a rewind before each new attempt.
 * For the binary forms the nodata value in sixth place decides the format.
 */
#include "framework/grid_header_file.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "framework/ascii_grid_text.h"

namespace kalmo {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// Far more than six header lines take.
constexpr std::size_t kAsciiHeaderBytes = 1 << 16;

}  // namespace

GridFileHeader GridHeaderFile::Read(DiagnosticsLog& log, const std::string& name) {
  std::error_code error;
  if (std::filesystem::is_directory(name, error)) Fatal(log, 21, "error opening ", name, ": it is a directory");
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name.c_str(), "rb"));
  if (!file) Fatal(log, 21, "error opening ", name);
  std::FILE* f = file.get();

  GridFileHeader h{};
  std::vector<char> start(kAsciiHeaderBytes);
  const std::size_t got = std::fread(start.data(), 1, start.size(), f);
  std::rewind(f);
  if (AsciiGridText::HasAsciiMagic(start.data(), got)) {
    AsciiGridText text(std::string(start.data(), got));
    if (text.ReadHeader(h) != 0) Fatal(log, 22, "error reading ", name);
  } else {
    const std::size_t doubles = std::fread(h.data(), sizeof(double), h.size(), f);
    // The sixth value must have been read before it is compared. The count alone would not do: a
    // float header of 12 values is 48 bytes, which also reads as 6 doubles.
    if (doubles >= 6 && h[kHeaderNodata] == kBinaryGridNodata) {
      if (doubles < h.size()) Fatal(log, 22, "error reading double value from the header of ", name);
    } else {
      std::rewind(f);
      float floats[kGridHeaderValueCount] = {};
      const std::size_t count = std::fread(floats, sizeof(float), kGridHeaderValueCount, f);
      if (count < 6 || floats[kHeaderNodata] != static_cast<float>(kBinaryGridNodata)) {
        Fatal(log, 22, "could not recognise file format (ascii, float or double) for ", name);
      }
      if (count < h.size()) Fatal(log, 22, "error reading double value #", count + 1, " from the header of ", name);
      // Replaces all that the attempt as doubles left in h.
      for (std::size_t k = 0; k < h.size(); ++k) h[k] = floats[k];
    }
  }
  // release() keeps the unique_ptr from closing the file a second time.
  if (std::fclose(file.release()) != 0) Fatal(log, 23, "error closing grid ", name);
  return h;
}

}  // namespace kalmo
