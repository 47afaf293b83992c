#pragma once
// Test-side kinematics, independent of the engine: Lorentz transformations as exact 4x4 matrices (boosts,
// rotations and their products), two-body decays and a seeded generator of cascade events.

#include <cmath>
#include <random>
#include <utility>

#include "physics/PhysicsRecords.h"

namespace ornex::testing {

/// A Lorentz transformation acting on (E, px, py, pz).
struct LorentzMatrix {
  double m[4][4];

  static LorentzMatrix identity() {
    LorentzMatrix r{};
    for (int i = 0; i < 4; ++i) r.m[i][i] = 1.0;
    return r;
  }

  LorentzMatrix operator*(const LorentzMatrix& o) const {
    LorentzMatrix r{};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k) r.m[i][j] += m[i][k] * o.m[k][j];
    return r;
  }

  LorentzVector operator()(const LorentzVector& p) const {
    const double v[4] = {p.E, p.px, p.py, p.pz};
    double w[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) w[i] += m[i][j] * v[j];
    return LorentzVector(w[0], w[1], w[2], w[3]);
  }
};

/// The pure boost with velocity (bx, by, bz) (|b| < 1): a particle at rest gets the velocity b.
inline LorentzMatrix boost(double bx, double by, double bz) {
  const double b2 = bx * bx + by * by + bz * bz;
  LorentzMatrix r = LorentzMatrix::identity();
  if (b2 == 0.0) return r;
  const double g = 1.0 / std::sqrt(1.0 - b2);
  const double b[3] = {bx, by, bz};
  r.m[0][0] = g;
  for (int i = 0; i < 3; ++i) {
    r.m[0][i + 1] = r.m[i + 1][0] = g * b[i];
    for (int j = 0; j < 3; ++j) r.m[i + 1][j + 1] = (i == j ? 1.0 : 0.0) + (g - 1.0) * b[i] * b[j] / b2;
  }
  return r;
}

/// The pure boost that brings p to rest.
inline LorentzMatrix boostToRest(const LorentzVector& p) { return boost(-p.px / p.E, -p.py / p.E, -p.pz / p.E); }

/// The pure boost that gives a particle at rest the four-momentum p (mass > 0).
inline LorentzMatrix boostFromRest(const LorentzVector& p) { return boost(p.px / p.E, p.py / p.E, p.pz / p.E); }

/// The rotation R_z(alpha) R_y(beta) R_z(gamma) of the spatial components.
inline LorentzMatrix rotation(double alpha, double beta, double gamma) {
  auto rz = [](double a) {
    LorentzMatrix r = LorentzMatrix::identity();
    r.m[1][1] = std::cos(a);
    r.m[1][2] = -std::sin(a);
    r.m[2][1] = std::sin(a);
    r.m[2][2] = std::cos(a);
    return r;
  };
  LorentzMatrix ry = LorentzMatrix::identity();
  ry.m[1][1] = std::cos(beta);
  ry.m[1][3] = std::sin(beta);
  ry.m[3][1] = -std::sin(beta);
  ry.m[3][3] = std::cos(beta);
  return rz(alpha) * ry * rz(gamma);
}

/// A random rotation followed by a random boost of speed up to maxBeta.
inline LorentzMatrix randomLorentz(std::mt19937_64& rng, double maxBeta) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double pi = 3.14159265358979323846;
  const LorentzMatrix r = rotation(2 * pi * u(rng), std::acos(2 * u(rng) - 1), 2 * pi * u(rng));
  const double beta = maxBeta * u(rng);
  const double ct = 2 * u(rng) - 1, st = std::sqrt(1 - ct * ct), ph = 2 * pi * u(rng);
  return boost(beta * st * std::cos(ph), beta * st * std::sin(ph), beta * ct) * r;
}

inline double dot3(const LorentzVector& a, const LorentzVector& b) { return a.px * b.px + a.py * b.py + a.pz * b.pz; }
inline double norm3(const LorentzVector& a) { return std::sqrt(dot3(a, a)); }
inline double mass(const LorentzVector& p) {
  const double s = p.E * p.E - dot3(p, p);
  return s > 0 ? std::sqrt(s) : 0.0;
}

/// The daughters of P -> m1 m2 with daughter 1 at the rest-frame direction (cos theta, phi), boosted to the
/// frame of P by the pure boost.
inline std::pair<LorentzVector, LorentzVector> twoBody(const LorentzVector& P, double m1, double m2, double cosTheta,
                                                       double phi) {
  const double M = mass(P);
  const double q = std::sqrt((M * M - (m1 + m2) * (m1 + m2)) * (M * M - (m1 - m2) * (m1 - m2))) / (2 * M);
  const double st = std::sqrt(1 - cosTheta * cosTheta);
  const LorentzVector a(std::sqrt(m1 * m1 + q * q), q * st * std::cos(phi), q * st * std::sin(phi), q * cosTheta);
  const LorentzVector b(std::sqrt(m2 * m2 + q * q), -a.px, -a.py, -a.pz);
  const LorentzMatrix L = boostFromRest(P);
  return {L(a), L(b)};
}

/// twoBody with a random direction.
inline std::pair<LorentzVector, LorentzVector> randomTwoBody(const LorentzVector& P, double m1, double m2,
                                                             std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  return twoBody(P, m1, m2, 2 * u(rng) - 1, 2 * 3.14159265358979323846 * u(rng));
}

/// A mass drawn uniformly in (lo, hi), kept 1 % away from both ends.
inline double randomMass(double lo, double hi, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.01, 0.99);
  return lo + (hi - lo) * u(rng);
}

}  // namespace ornex::testing
