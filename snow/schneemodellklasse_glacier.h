#pragma once
// The glacier part of the snow model ("[ice_firn]"): settings, grids, statistics, the
// per-sub-basin glacier shares and runoff storages, and on rank 0 the dynamic glacier list.
// Only the snow model's glacier files include this.

#include <string>
#include <vector>

#include "snow/glacier_kernels.h"
#include "snow/glacier_list.h"
#include "snow/schneemodellklasse.h"

namespace kalmo {

struct schneemodellklasse::GlacierPart {
  int method = 0;
  bool dynamic = false;
  glacier::GlacierMeltSettings melt;
  double kice = 1.0, kfirn = 1.0, ksnow = 1.0;
  int readGrid = 0;
  int firnLevels = 0;
  double firnBase = 0.0, deltaFirn = 0.0;
  int evalDay = 0, evalMonth = 0;
  GlacierListSettings listSettings;
  double maxSnowPack = 1000.0;

  GridName firnMelt, iceMelt, firnStack, massBalance, oldMassBalance, solid, liquid, total, snowMelt, surf, temp,
      evaporation;
  GridName firnStat, iceStat, glacStat, snowOnIceStat, firnWEStat, mb1Stat, mb2Stat, noGlacierStat;

  // Bound grids.
  int shareIndex = 0, codeIndex = 0;
  GridMatrix share = nullptr, code = nullptr, debris = nullptr, radiation = nullptr;
  // Made here.
  GridSlot gFirnMelt, gIceMelt, gMassBalance, gOldMassBalance, gSolid, gLiquid, gTotal, gSnowMelt, gEvaporation, gSurf,
      gTemp, gEnergy, gShareOld, gCodeOld;
  int firnIndex = 0;
  GridMatrix firnTotal = nullptr;
  StackMatrix firn = nullptr;
  int firnFirst = 0, firnLast = -1;
  // Static methods: the cell's snow after the step's input, per cell of the band (row-major from
  // the first row, columns 0..ncols); what of it is gone at the end of the step left the snow,
  // also where the soil model's snow layers passed it on.
  std::vector<double> staticSnowIn;

  // Sub-basin statistics (zones = sub-basins) and the snow without glaciers (model zones).
  Stat sFirn, sIce, sSnowOnIce, sGlac, sFirnWE, sMb1, sMb2, sNoGlacier;
  std::vector<ZoneRecord> subbasinZones;  // copy of the ranked sub-basins per statistic

  std::vector<glacier::SubbasinGlacierShare> shares;  // 0..subbasinCount
  GlacierList list;                                   // rank 0, dynamic methods

  std::vector<Stat*> Statistics() { return {&sFirn, &sIce, &sSnowOnIce, &sGlac, &sFirnWE, &sMb1, &sMb2, &sNoGlacier}; }
  std::vector<GridSlot*> Slots() {
    return {&gFirnMelt, &gIceMelt,     &gMassBalance, &gOldMassBalance, &gSolid,  &gLiquid,   &gTotal,
            &gSnowMelt, &gEvaporation, &gSurf,        &gTemp,           &gEnergy, &gShareOld, &gCodeOld};
  }
};

}  // namespace kalmo
