#pragma once
// Histograms of one device's slice of a sample, filled on the device: invariant masses, helicity-angle cosines and
// Dalitz plots of squared invariant masses, copied into ROOT histograms that the caller owns; and the key names
// made from resonance labels.
//
// Events are a device array of LorentzVector (E, px, py, pz in GeV), nParticles per event, particle k of event e
// at e nParticles + k, k being the particle's entry in particleToIndex. Weights are one double per event on the
// device, or null for unit weights. Bin contents are summed in double on the device with atomic adds and become
// the histogram's single-precision contents. Messages go to the standard error stream, one line each.

#include <map>
#include <string>
#include <vector>

#include "Backend.h"
#include "analysis/RootHeaders.h"
#include "physics/PhysicsRecords.h"

namespace ornex {

/// Request for a histogram of the invariant mass of the summed four-vectors of `particles`, in GeV.
struct MassHistConfig {
  std::string name;                    ///< histogram key
  std::string title;                   ///< always empty
  std::vector<std::string> particles;  ///< particle names, summed
  int bins;                            ///< number of bins, at least 1
  std::vector<double> range;           ///< low, high (finite, low < high)
  std::vector<std::string> display;    ///< x label, y label
};

/// Request for a histogram of the helicity-angle cosine of group a in the rest frame of group b, against the
/// direction opposite to group c.
struct AngleHistConfig {
  std::string name;                                 ///< histogram key
  std::string title;                                ///< always empty
  std::vector<std::vector<std::string>> particles;  ///< the groups a, b, c (particle names, each group summed)
  int bins;                                         ///< number of bins, at least 1
  std::vector<double> range;                        ///< low, high (finite, low < high)
  std::vector<std::string> display;                 ///< x label, y label
};

/// Request for a Dalitz plot: x the squared invariant mass of group 0, y that of group 1, in GeV^2.
struct DalitzHistConfig {
  std::string name;                                 ///< histogram key
  std::string title;                                ///< always empty
  std::vector<std::vector<std::string>> particles;  ///< group 0 gives x, group 1 gives y
  std::vector<int> bins;                            ///< x bins, y bins
  std::vector<std::vector<double>> ranges;          ///< x low/high, y low/high
  std::vector<std::string> display;                 ///< x label, y label
};

/// Fills outputHistograms[i] (reset first) with the invariant masses of request i over the nEvents events at
/// `events` (device), weighted by `weights` (device, nEvents doubles, or null): bin j + 1 of the histogram holds
/// the weight sum of device bin j, the axis is (bins, low, high); under- and overflow stay empty. A request that
/// fails (null histogram, unknown particle or index outside the event, bins below 1, range not two finite values
/// low < high) prints an "Error: " line naming its index and leaves its histogram reset and empty (untouched when
/// null); then the next request runs. Returns after one line when the two vectors differ in size, nEvents is not
/// positive or events is null. Device temporaries are freed per request; throws std::runtime_error naming the
/// device when one cannot be allocated or a copy or kernel fails.
void CalculateMassHist(LorentzVector* events, const std::map<std::string, int>& particleToIndex,
                       const std::vector<MassHistConfig>& histConfigs, double* weights,
                       std::vector<TH1F*>& outputHistograms, int nEvents, int nParticles);

/// As CalculateMassHist for the helicity-angle cosines of the requests (AngleCalculator); a request also fails with
/// fewer than three particle groups (groups beyond the third are ignored).
void CalculateAngleHist(LorentzVector* events, const std::map<std::string, int>& particleToIndex,
                        const std::vector<AngleHistConfig>& histConfigs, double* weights,
                        std::vector<TH1F*>& outputHistograms, int nEvents, int nParticles);

/// As CalculateMassHist for Dalitz plots: the axes are (x bins, x low, x high, y bins, y low, y high) and bin
/// (k + 1, j + 1) holds the weight sum of device bin j nbx + k. A request also fails with fewer than two particle
/// groups, bin counts or ranges (later ones are ignored), or more cells than a ROOT histogram holds.
void CalculateDalitzHist(LorentzVector* events, const std::map<std::string, int>& particleToIndex,
                         const std::vector<DalitzHistConfig>& histConfigs, double* weights,
                         std::vector<TH2F*>& outputHistograms, int nEvents, int nParticles);

/// Thread e < nEvents: out[e] = sqrt(m^2) of the sum of the nIndices four-vectors events[e nParticles + indices[k]]
/// (double), or 0 when m^2 < 0 (NaN stays NaN).
__global__ void MassCalculator(const LorentzVector* events, const int* indices, int nIndices, int nParticles,
                               int nEvents, double* out);

/// Thread e < nEvents: with a, b, c the summed four-vectors of the three consecutive index groups of sizes
/// groupSizes[0..2], out[e] = N / sqrt(D) with the Minkowski products N = (a.c)(b.b) - (a.b)(b.c) and
/// D = ((a.b)^2 - (a.a)(b.b)) ((b.c)^2 - (b.b)(c.c)): the cosine of the angle between a and -c in the rest frame of
/// b. 0 when D <= 0 (a or c at rest in b's frame); NaN stays NaN. Double precision.
__global__ void AngleCalculator(const LorentzVector* events, const int* indices, const int* groupSizes, int nParticles,
                                int nEvents, double* out);

/// Thread e < n: adds weights[e] (1 when weights is null) to bins[(int)((v - low) / width)], clamped to
/// 0 .. nBins - 1, for v = values[e] in [low, high); NaN and values outside are skipped. Double-precision atomic
/// adds.
__global__ void fillHistogramKernel(const double* values, const double* weights, int n, double* bins, int nBins,
                                    double low, double high, double width);

/// Thread e < nEvents: x and y the squared invariant masses (GeV^2) of the summed four-vectors of the first
/// groupSizes[0] indices and of the next groupSizes[1]; for x in [xLow, xHigh) and y in [yLow, yHigh) (NaN skipped)
/// adds the weight (1 when weights is null) to bins[by nbx + bx] with bx = (int)((x - xLow) / xWidth) clamped to
/// 0 .. nbx - 1, by likewise. Double-precision atomic adds.
__global__ void fill2DHistogramKernel(const LorentzVector* events, const int* indices, const int* groupSizes,
                                      int nParticles, const double* weights, int nEvents, double* bins, int nbx,
                                      int nby, double xLow, double xHigh, double yLow, double yHigh, double xWidth,
                                      double yWidth);

/// Copy of s usable as a ROOT key: the UTF-8 arrow U+2192 (bytes E2 86 92) becomes one "_", and every other byte
/// that is not an ASCII letter, digit or "_" becomes "_" (so each byte of another multi-byte character becomes its
/// own "_"; "/" never survives). K*(892) -> K__892_, a→b -> a_b, ρ(770) -> ___770_.
std::string sanitizeROOTName(const std::string& s);

/// sanitizeROOTName of each name, made unique: a name whose sanitised form an earlier one already took gets the
/// first suffix "_1", "_2", ... that is neither taken nor the sanitised form of any name in the list. Same order
/// and size as `names`.
std::vector<std::string> uniqueROOTNames(const std::vector<std::string>& names);

}  // namespace ornex
