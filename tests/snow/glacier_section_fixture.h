#pragma once
// "[ice_firn]" sections and a glacier on the 3 x 4 snow test basin: cells of columns 3 and 4
// (sub-basin 2) are glacier 1, full in column 4, half in rows 1 and 2 of column 3.

#include <string>

#include "tests/snow/snow_fixture.h"

namespace kalmo::test {

struct GlacierSectionValues {
  int method = 11;
  std::string qglac = "qglac.stat";
  std::string firnLine = "2 2000 0.1";  // no firn below 2000 m
  std::string evalLine = "1 1";         // evaluation on 1 January
  std::string scalingLine = "28.5 1.36 2 0";
  std::string lastLine = "1000 0.25";
  int firnStackCode = 0;
};

inline std::string GlacierSection(const GlacierSectionValues& v) {
  std::string s = "[ice_firn]\n" + std::to_string(v.method) +
                  " method\n7.0\n5.0\n4.0\n2.0\n0.0005\n0.001\n0.0004\n0.0008\n2 kice\n4 kfirn\n1 ksnow\n0\n0\n0\n"
                  "firnmelt.asc\n0\nqfirn.stat 2001\nicemelt.asc\n0\nqice.stat 2001\n" +
                  v.qglac + " 2001\n";
  if (v.method < 10) return s;
  s += "qsnowglac.stat 2001\n0 read grid\n" + v.firnLine + "\n" + v.evalLine + "\n" + v.scalingLine +
       "\nfirnstack.asc\n" + std::to_string(v.firnStackCode) +
       "\nfirn.stat 2001\nmb.asc\n0\nmbold.asc\n0\nmb1.stat 2001\nmb2.stat 2001\n1 debris\n"
       "noglac.stat 2001\ngsolid.asc\n0\ngliquid.asc\n0\ngtotal.asc\n0\ngmelt.asc\n0\ngsurf.asc\n0\ngtemp.asc\n0\n"
       "gevap.asc\n0\n" +
       v.lastLine + "\n";
  return s;
}

// Share and code grids of the glacier (before Make).
inline void AddGlacier(SnowBasin& b, bool dynamic) {
  GridMatrix share = b.AddGrid(dynamic ? "GlacierizedCells" : "ice_firn", 0.0);
  GridMatrix code = dynamic ? b.AddGrid("GlacierCodes", SnowBasin::kNodata) : nullptr;
  for (int r = 1; r <= SnowBasin::kRows; ++r) {
    share[r][4] = 1.0;
    if (r <= 2) share[r][3] = 0.5;
    if (code) {
      code[r][4] = 1.0;
      if (r <= 2) code[r][3] = 1.0;
    }
  }
}

}  // namespace kalmo::test
