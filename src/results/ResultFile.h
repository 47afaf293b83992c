#pragma once
// The pieces of the ROOT result file that do not need the analysis object: the evaluation of the fit on the
// phase-space events of every device, the histogram requests built from the configuration's plots, the signal
// count, the names of the weight branches and the file itself, opened and closed with its errors checked.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "Backend.h"
#include "DeviceBuffer.h"
#include "analysis/RootHeaders.h"
#include "config/ConfigRecords.h"
#include "results/Histograms.h"

namespace ornex {

/// The fitted model on the phase-space events of all devices.
struct FitEvaluation {
  /// Sum of the fit weights over all phase-space events of all devices (double).
  double weightSum = 0.0;
  /// NP fit weights w(e) = sum over p of |sum over a of c_a A(e,p,a)|^2, device 0's events first (host, double).
  std::vector<double> weights;
  /// Resonance weights P(e,r), one block per device in device order: the block of device g starts at
  /// (phase-space events before g) x nRes and is resonance-major, event e of g, combination r at r x nPhsp(g) + e.
  std::vector<double> resonanceWeights;
  /// Packed upper triangle (getInterferenceIndex) of the interference sums over all events, divided by
  /// weightSum; all 0 when weightSum is not positive. nRes (nRes+1)/2 doubles.
  std::vector<double> interference;
  /// Per device: its nPhsp(g) fit weights and nRes x nPhsp(g) resonance weights (resonance-major) on that device,
  /// empty where the device holds no phase-space event.
  std::vector<DeviceBuffer<double>> deviceWeights;
  std::vector<DeviceBuffer<double>> deviceResonanceWeights;
};

/// Evaluates the couplings (nAmp complex64 values, host) on every device g: amps[g] is its amplitude buffer
/// (phase-space events first), nPhsp[g] its phase-space event count, counts the amplitude columns of each
/// resonance combination (summing to nAmp). Devices without phase-space events are passed over. Throws
/// std::runtime_error when a device allocation or copy fails; the caller's current device is kept.
FitEvaluation evaluateFit(const std::vector<float2*>& amps, const std::vector<int>& nPhsp,
                          const std::vector<float2>& couplings, const std::vector<int>& counts, int nAmp, int nPol);

/// Most cells (bins; x bins times y bins for a Dalitz plot, under- and overflow not counted) of one histogram that
/// a plot request may ask for: 10^7 cells make a TH2F of 40 MB, with its double-precision bins on the device.
constexpr long long kMaxHistogramCells = 10000000;

/// The histogram requests of the configuration's plots, each named after its directory (for example
/// "mass0_pi+_pi-", "cosbeta0_a_bc_d", "dalitz0_ab_bc"; a "/", ":" or ";" of a particle name, which ROOT reads as
/// a path, file or cycle separator, becomes "_"), k counting the plots of a kind in configuration order.
struct PlotRequests {
  std::vector<MassHistConfig> masses;
  std::vector<AngleHistConfig> angles;
  std::vector<DalitzHistConfig> dalitzes;
  /// Directory name and display labels 0 and 1 of every request, in the order of the plots.
  std::vector<std::pair<std::string, std::vector<std::string>>> labels;
};

/// Why a plot cannot be drawn ("" when it can): the problem the reader found in its entry, no "input", fewer groups
/// than its kind needs (mass 1, cosbeta 3, dalitz 2) or an empty one, fewer than two display labels, a bin count
/// below 1 or fewer counts than axes (dalitz 2), more than kMaxHistogramCells cells, fewer ranges than axes, a
/// range without two values or whose low and high are not finite with low < high.
std::string plotRefusal(const PlotConfig& plot);

/// The requests of `plots`: "mass" from the first input list, "cosbeta" from all groups, "dalitz" with all bin
/// counts and ranges; prints "Creating mass|angle|dalitz histogram: <name>" on standard output for each, and
/// "Error: <kind> plot <k>: <reason>; plot skipped" on standard error for a plot that plotRefusal refuses (its k
/// stays taken, so the later directories keep their numbers). Other kinds are passed over with a warning line.
PlotRequests buildPlotRequests(const std::vector<PlotConfig>& plots);

/// Refuses, with std::invalid_argument naming the value, a saveWeights other than 0 or 1 and a path that ROOT
/// would not read as a plain file name: empty, holding "?" (URL options) or "#" (an archive member), or beginning
/// with a URL protocol ("name:" before any "/").
void checkResultRequest(const std::string& path, int saveWeights);

/// The signal count of the result file: the integer part of nData - bkgWeightSum (the background weight sum, or
/// the background count without weights; 0 without background).
int signalCount(int nData, double bkgWeightSum);

/// The "saved_weight" branch names: "totalweight", then "weight_" + each resonance name unchanged; a name equal to
/// an earlier branch name gets "_1", "_2", ... appended until it is distinct.
std::vector<std::string> weightBranchNames(const std::vector<std::string>& resonanceNames);

/// One ROOT file opened with "RECREATE" (compression 101) for the result of one call. Every write is checked: a
/// path that exists but is not a regular file (which "RECREATE" would unlink), a file that cannot be created, a
/// write that fails and a close with a write error throw std::runtime_error naming the path. A file destroyed
/// without a successful close() is closed and, if it is a regular file, removed, so a failed call leaves no file
/// that looks like a result. Histograms made while the writer lives stay out of ROOT's directories (the writer's
/// caller owns them); ROOT's current directory and that setting are restored when the writer goes.
class ResultFileWriter {
 public:
  explicit ResultFileWriter(const std::string& path);
  ~ResultFileWriter();
  ResultFileWriter(const ResultFileWriter&) = delete;
  ResultFileWriter& operator=(const ResultFileWriter&) = delete;

  /// The file's top directory; it is current.
  TDirectory* top();
  /// Makes the top-level directory `name` (refusing an existing one) and returns it.
  TDirectory* makeDirectory(const std::string& name);
  /// The top-level directory `name`, made current.
  TDirectory* directory(const std::string& name);
  /// Writes obj into dir under key, replacing an earlier key of that name.
  void write(TDirectory* dir, const TObject& obj, const std::string& key);
  /// Writes a tree attached to the file into its directory.
  void write(TTree& tree);
  /// Closes the file; throws when ROOT reported a write error.
  void close();

 private:
  void fail(const std::string& what);

  std::string path_;
  TDirectory::TContext context_;
  bool addDirectory_;
  TFile* file_ = nullptr;
  bool closed_ = false;
};

}  // namespace ornex
