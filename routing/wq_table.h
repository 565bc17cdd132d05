#pragma once
// Water-level/discharge table of one channel and the state of its storage cascade. Table
// arrays have intervals + 2 entries, of which 1..intervals + 1 are used (point 1 is the
// smallest discharge).

#include <vector>

namespace kalmo {

struct WqTable {
  std::vector<double> qspec;       // specific discharge, l/s/km2
  std::vector<double> qmm;         // the same in mm per model time step
  std::vector<double> Q;           // discharge, m3/s
  std::vector<double> v;           // mean velocity of the cross-section, m/s
  std::vector<double> vm;          // velocity in the main channel, m/s
  std::vector<double> vf;          // velocity on the flood plains, m/s
  std::vector<double> t;           // travel time through the whole channel, h
  double subchannels = 0;          // number of sub-channels (a whole number)
  std::vector<double> rm;          // hydraulic radius of the main channel, m
  std::vector<double> rf;          // hydraulic radius of the flood plains, m
  std::vector<double> dm;          // water depth in the main channel, m
  std::vector<double> df;          // water depth on the flood plains, m
  int storageElements = 0;         // translation queue beyond one step
  std::vector<int> delta;          // delay per sub-channel, sub-intervals
  std::vector<double> floodShare;  // QF / (QM + QF)
  std::vector<int> queuePos;       // per sub-channel, n + 2 entries
  std::vector<double> qvzuq;       // per sub-channel, n + 2 entries
  // Per sub-channel (n + 2 entries): where its queued water ends, in sub-intervals from the start
  // of its part of the queue; a delay between table points makes it fractional.
  std::vector<double> arrival;
  // Previous outflow of each sub-channel 0..n per sub-interval 0..nsub.
  std::vector<std::vector<double>> Qaus;
};

}  // namespace kalmo
