#pragma once
// The steps of several zonal statistics completed with one reduction over the processes.

#include <initializer_list>
#include <vector>

#include "framework/zone_record.h"

namespace kalmo {

class zonalstatistic;

// One record and its three rounding residues, somewhere in a model's arrays.
struct ZoneRecordSlot {
  ZoneRecord* record;
  double* residues;
};

// ReduceZoneRecordsToRoot of each slot's single record, all in one reduction.
void ReduceZoneRecordSlotsToRoot(const std::vector<ZoneRecordSlot>& slots);

// Completes the step of each statistic (null or switched-off ones are skipped) as
// zonalstatistic::CompleteStep(year, month, day, hour, 1) of each in turn would, with the
// records of all of them summed onto rank 0 in one reduction instead of one per statistic.
void CompleteSteps(const std::vector<zonalstatistic*>& statistics, long year, long month, long day, long hour);
void CompleteSteps(std::initializer_list<zonalstatistic*> statistics, long year, long month, long day, long hour);

}  // namespace kalmo
