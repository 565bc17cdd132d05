/*
 * Solves the water head of one cell from its four direct neighbours with an implicit balance, then
 * derives the flows and velocities through its faces. SolveCellHead and ComputeCellFaceFlows share
 * the same geometry factors and effective neighbour heads, so a change to either helper affects
 * both.
 */
#include "lateral/surface_head_solver.h"

#include <algorithm>
#include <cmath>

namespace kalmo {

// Limits the head that drives exchange. An absent neighbour mirrors the cell, so nothing flows. If
// the cell's head lies below the neighbour's ground, only the neighbour's water depth drives
// inflow: h = 10.2 against ground 11 and head 11.3 gives 10.5.
EffectiveHead EffectiveNeighbourHead(double h, double z, const HeadNeighbour& n) {
  if (!n.present) return {h, h - z};
  if (n.river) return {z, 0.0};
  const double dn = n.head - n.elevation;
  if (h < n.elevation) return {h + dn, dn};
  if (n.head < z) return {z, 0.0};
  return {n.head, dn};
}

double CellFaceCoefficient(bool river, double head, double elevation, double kSt) {
  return river ? kSt : (head - elevation) * kSt;
}

FaceCoefficients ComputeFaceCoefficients(const FaceCoefficientInput& in) {
  double t = in.own, u = in.east, v = in.south;
  // A dry side would make the harmonic mean 0 and block water from entering, so it borrows the wet
  // side's value when that side's head is higher. The next two lines already use the t set here.
  if (t <= 0.0) t = u > 0.0 && in.eastHead > in.head && in.kSt > 0.0 ? u : 0.0;
  if (u <= 0.0 && in.eastValid) u = t > 0.0 && in.head > in.eastHead && in.eastKSt > 0.0 ? t : 0.0;
  if (v <= 0.0 && in.southValid) v = t > 0.0 && in.head > in.southHead && in.southKSt > 0.0 ? t : 0.0;
  FaceCoefficients out;
  // Harmonic mean: 0.2 and 0.6 give 0.24 / 0.8 = 0.3.
  out.x = t + u > 0.0 ? 2.0 * t * u / (t + u) : 0.0;
  out.y = t + v > 0.0 ? 2.0 * t * v / (t + v) : 0.0;
  return out;
}

bool HasFlowingFace(const HeadCell& cell) {
  for (int k = 0; k < 4; ++k)
    if (cell.neighbours[k].present && cell.faces[k] > 0.0) return true;
  return false;
}

namespace {

void Geometry(const HeadCell& cell, double a[4]) {
  const double xy = cell.dx / cell.dy, yx = cell.dy / cell.dx;
  a[kHeadNorth] = xy * cell.faces[kHeadNorth];
  a[kHeadEast] = yx * cell.faces[kHeadEast];
  a[kHeadSouth] = xy * cell.faces[kHeadSouth];
  a[kHeadWest] = yx * cell.faces[kHeadWest];
}

}  // namespace

HeadSolution SolveCellHead(const HeadCell& cell) {
  HeadSolution s;
  Geometry(cell, s.a);
  for (int k = 0; k < 4; ++k) {
    const EffectiveHead e = EffectiveNeighbourHead(cell.head, cell.elevation, cell.neighbours[k]);
    s.effective[k] = e.head;
    s.depth[k] = e.depth;
    s.aSum += s.a[k];
    s.weighted += s.a[k] * e.head;
  }
  const double storage = cell.dx * cell.dy / cell.dt;
  s.D = storage + s.aSum;
  // With a storage term of 10, old head 5 and one face of factor 10 at head 6, the new head is (50
  // + 60) / 20 = 5.5.
  s.head = s.D == 0.0 ? cell.elevation : (storage * cell.headOld + s.weighted) / s.D;
  return s;
}

void ComputeCellFaceFlows(const HeadCell& cell, double fluxes[9], double velocity[9]) {
  for (int l = 0; l <= 8; ++l) fluxes[l] = velocity[l] = 0.0;
  if (!HasFlowingFace(cell)) return;
  double a[4];
  Geometry(cell, a);
  const double h = cell.head, d = h - cell.elevation, dx = cell.dx, dy = cell.dy;
  EffectiveHead e[4];
  for (int k = 0; k < 4; ++k) e[k] = EffectiveNeighbourHead(h, cell.elevation, cell.neighbours[k]);
  // Positive means southward or eastward, so it is inflow at the north and west faces and outflow
  // at the other two.
  fluxes[1] = a[kHeadNorth] * dx * (e[kHeadNorth].head - h) / dy;
  fluxes[3] = a[kHeadEast] * dy * (h - e[kHeadEast].head) / dx;
  fluxes[5] = a[kHeadSouth] * dx * (h - e[kHeadSouth].head) / dy;
  fluxes[7] = a[kHeadWest] * dy * (e[kHeadWest].head - h) / dx;
  const double width[4] = {dx, dy, dx, dy};
  for (int k = 0; k < 4; ++k) {
    const int level = 2 * k + 1;
    const double meanDepth = (d + e[k].depth) / 2.0;
    // Skips faces where the mean depth would be a zero divisor; their velocity stays 0.
    if (a[k] == 0.0 || !cell.neighbours[k].present || meanDepth == 0.0) continue;
    velocity[level] = fluxes[level] / (width[k] * meanDepth);
  }
  auto magnitude = [](const double* v) {
    // Opposite faces are averaged before the axes are combined: 3 on both north and south and 4 on
    // both east and west give 5.
    const double y = (std::fabs(v[1]) + std::fabs(v[5])) / 2.0, x = (std::fabs(v[3]) + std::fabs(v[7])) / 2.0;
    return std::sqrt(y * y + x * x);
  };
  fluxes[0] = magnitude(fluxes);
  velocity[0] = magnitude(velocity);
}

}  // namespace kalmo
