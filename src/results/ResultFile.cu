// The ROOT result file of a fit: legends, interference matrix, per-event weights and the histograms of every plot
// request, from the couplings of one parameter vector evaluated on every device.

#include "results/ResultFile.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analysis/Analysis.h"
#include "analysis/EventReaders.h"
#include "results/ResultKernels.h"

namespace ornex {

namespace result_file_detail {

/// Copies bytes between host and device memory of the current device; throws naming `what` on failure.
void copyChecked(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind, const std::string& what) {
  if (bytes == 0) return;
  const cudaError_t err = cudaMemcpy(dst, src, bytes, kind);
  if (err != cudaSuccess) {
    cudaGetLastError();
    throw std::runtime_error("writeResult: cannot copy " + what + ": " + cudaGetErrorString(err));
  }
}

void zeroChecked(void* dst, std::size_t bytes, const std::string& what) {
  if (bytes == 0) return;
  const cudaError_t err = cudaMemset(dst, 0, bytes);
  if (err != cudaSuccess) {
    cudaGetLastError();
    throw std::runtime_error("writeResult: cannot clear " + what + ": " + cudaGetErrorString(err));
  }
}

std::string joined(const std::vector<std::string>& names, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i > 0 ? separator : "") + names[i];
  return out;
}

/// "mass0_p_eta", "cosbeta0_p_peta_pbar", "dalitz0_peta_pbareta".
std::string directoryName(const PlotConfig& plot, int k) {
  std::string name = plot.type + std::to_string(k);
  if (plot.type == "mass") {
    for (const auto& particle : plot.inputs[0]) name += "_" + particle;
  } else {
    for (const auto& group : plot.inputs) name += "_" + joined(group, "");
  }
  // ROOT reads "/" as a nested directory, ":" as a file name's end and ";" as a cycle number.
  for (char& c : name)
    if (c == '/' || c == ':' || c == ';') c = '_';
  return name;
}

std::size_t groupsNeeded(const std::string& type) { return type == "cosbeta" ? 3 : type == "dalitz" ? 2 : 1; }

std::string rangeRefusal(const std::vector<double>& range, const std::string& axis) {
  if (range.size() < 2) return axis + "range needs two values (low, high), got " + std::to_string(range.size());
  if (!std::isfinite(range[0]) || !std::isfinite(range[1]) || !(range[0] < range[1])) {
    std::ostringstream text;
    text << axis << "range [" << range[0] << ", " << range[1] << "] is not finite with low < high";
    return text.str();
  }
  return "";
}

/// The kind's histogram routine over one slice: events of one device, weights (null: unit weights).
template <typename Config, typename Hist>
using HistRoutine = void (*)(LorentzVector*, const std::map<std::string, int>&, const std::vector<Config>&, double*,
                             std::vector<Hist*>&, int, int);

/// One slice of one device's events with its weights.
struct Slice {
  int device;
  LorentzVector* events;
  double* weights;
  int count;
};

std::unique_ptr<TH1F> emptyHistogram(const MassHistConfig& c, const std::string& name) {
  return std::make_unique<TH1F>(name.c_str(), "", c.bins, c.range[0], c.range[1]);
}
std::unique_ptr<TH1F> emptyHistogram(const AngleHistConfig& c, const std::string& name) {
  return std::make_unique<TH1F>(name.c_str(), "", c.bins, c.range[0], c.range[1]);
}
std::unique_ptr<TH2F> emptyHistogram(const DalitzHistConfig& c, const std::string& name) {
  return std::make_unique<TH2F>(name.c_str(), "", c.bins[0], c.ranges[0][0], c.ranges[0][1], c.bins[1],
                                c.ranges[1][0], c.ranges[1][1]);
}

/// One histogram per request (named request name + suffix), summed over the slices, each filled on its device
/// into a temporary and added with factor 1 (a slice without events leaves its temporaries empty, with the
/// routine's warning).
template <typename Config, typename Hist>
std::vector<std::unique_ptr<Hist>> summedHistograms(HistRoutine<Config, Hist> routine,
                                                    const std::vector<Config>& configs, const std::string& suffix,
                                                    const std::vector<Slice>& slices,
                                                    const std::map<std::string, int>& particleToIndex) {
  std::vector<std::unique_ptr<Hist>> sums;
  for (const auto& c : configs) sums.push_back(emptyHistogram(c, c.name + suffix));
  if (configs.empty()) return sums;
  const int nParticles = static_cast<int>(particleToIndex.size());
  for (const Slice& slice : slices) {
    DeviceGuard guard(slice.device);
    std::vector<std::unique_ptr<Hist>> temps;
    std::vector<Hist*> raw;
    for (const auto& c : configs) {
      temps.push_back(emptyHistogram(c, c.name + suffix + "_temp"));
      raw.push_back(temps.back().get());
    }
    routine(slice.events, particleToIndex, configs, slice.weights, raw, slice.count, nParticles);
    for (std::size_t i = 0; i < configs.size(); ++i) sums[i]->Add(temps[i].get(), 1.0);
  }
  return sums;
}

/// Writes each histogram under `key` into the directory of its request, scaled by `scale` unless it is 1.
template <typename Config, typename Hist>
void writeHistograms(ResultFileWriter& file, const std::vector<Config>& configs,
                     const std::vector<std::unique_ptr<Hist>>& histograms, const std::string& key, double scale) {
  for (std::size_t i = 0; i < configs.size(); ++i) {
    if (scale != 1.0) histograms[i]->Scale(scale);
    file.write(file.directory(configs[i].name), *histograms[i], key);
  }
}

/// Events of one sample per device: phase space 0, data 1, background 2 (0 where a device has no such entry).
std::vector<int> sampleCounts(const std::vector<std::vector<int>>& gpuCounts, std::size_t s) {
  std::vector<int> counts;
  for (const auto& row : gpuCounts) counts.push_back(s < row.size() ? row[s] : 0);
  return counts;
}

int total(const std::vector<int>& counts) {
  int sum = 0;
  for (int n : counts) sum += n;
  return sum;
}

/// The "legends" tree: one entry holding every legend string.
void writeLegends(ResultFileWriter& file, const std::vector<std::string>& legends) {
  file.top();
  std::vector<std::string> entry = legends;
  TTree tree("legends", "Amplitude Legends", 99);
  tree.Branch("legend", &entry, 32000, 99);
  tree.Fill();
  file.write(tree);
}

/// The symmetric nRes x nRes "interference" matrix from the packed upper triangle.
void writeInterference(ResultFileWriter& file, const std::vector<double>& packed, int nRes) {
  TMatrixT<double> matrix(nRes, nRes);
  for (int i = 0; i < nRes; ++i)
    for (int j = i; j < nRes; ++j) matrix[i][j] = matrix[j][i] = packed[getInterferenceIndex(i, j, nRes)];
  file.write(file.top(), matrix, "interference");
}

/// The "saved_weight" tree: one entry per phase-space event in device order, the total weight scaled to the signal
/// count and the resonance weights scaled alike.
void writeWeights(ResultFileWriter& file, const FitEvaluation& fit, const std::vector<int>& nPhsp,
                  const std::vector<std::string>& resonanceNames, double scale) {
  file.top();
  const std::vector<std::string> names = weightBranchNames(resonanceNames);
  const std::size_t nRes = resonanceNames.size();
  std::vector<double> values(names.size(), 0.0);
  TTree tree("saved_weight", "fitting result weights", 99);
  // ROOT reads a leaf list's name for array dimensions ("[...]") and types ("/"): the leaf carries the sanitised
  // name, the branch the raw one.
  for (std::size_t b = 0; b < names.size(); ++b)
    tree.Branch(names[b].c_str(), &values[b], (sanitizeROOTName(names[b]) + "/D").c_str(), 32000);
  std::size_t offset = 0;
  for (int n : nPhsp) {
    for (int e = 0; e < n; ++e) {
      values[0] = fit.weights[offset + e] * scale;
      for (std::size_t r = 0; r < nRes; ++r)
        values[r + 1] = fit.resonanceWeights[offset * nRes + r * n + e] * scale;
      tree.Fill();
    }
    offset += n;
  }
  file.write(tree);
}

/// One directory per request, holding its labels as "xlabel" and "ylabel".
void makeDirectories(ResultFileWriter& file, const PlotRequests& requests) {
  for (const auto& [name, display] : requests.labels) {
    TDirectory* dir = file.makeDirectory(name);
    file.write(dir, TObjString(display[0].c_str()), "xlabel");
    file.write(dir, TObjString(display[1].c_str()), "ylabel");
  }
}

/// The slices of sample s on every device, with the given per-device weights (null entries: unit weights); devices
/// without events of the sample are left out when `withEmpty` is false.
std::vector<Slice> slicesOf(std::vector<DeviceBuffer<LorentzVector>>& events,
                            const std::vector<std::vector<int>>& offsets, const std::vector<int>& counts,
                            std::size_t s, const std::vector<double*>& weights, int nParticles, bool withEmpty) {
  std::vector<Slice> slices;
  for (std::size_t g = 0; g < counts.size(); ++g) {
    if (counts[g] == 0 && !withEmpty) continue;
    LorentzVector* start = counts[g] > 0 ? events[g].get() + static_cast<std::size_t>(offsets[g][s]) * nParticles
                                         : nullptr;
    slices.push_back({static_cast<int>(g), start, weights.empty() ? nullptr : weights[g], counts[g]});
  }
  return slices;
}

/// Fills and writes, for every request of the three kinds in turn, one histogram of the slices under `key`.
void writeSampleHistograms(ResultFileWriter& file, const PlotRequests& requests, const std::vector<Slice>& slices,
                           const std::map<std::string, int>& particleToIndex, const std::string& suffix,
                           const std::string& key, double scale) {
  writeHistograms(file, requests.masses,
                  summedHistograms<MassHistConfig, TH1F>(CalculateMassHist, requests.masses, suffix, slices,
                                                         particleToIndex), key, scale);
  writeHistograms(file, requests.angles,
                  summedHistograms<AngleHistConfig, TH1F>(CalculateAngleHist, requests.angles, suffix, slices,
                                                          particleToIndex), key, scale);
  writeHistograms(file, requests.dalitzes,
                  summedHistograms<DalitzHistConfig, TH2F>(CalculateDalitzHist, requests.dalitzes, suffix, slices,
                                                           particleToIndex), key, scale);
}

/// The per-combination histograms of the mass and angle requests: phase-space events weighted by the
/// combination's resonance weights, scaled, under "h_" + the combination's distinct sanitised name.
void writeResonanceHistograms(ResultFileWriter& file, const PlotRequests& requests, const FitEvaluation& fit,
                              std::vector<DeviceBuffer<LorentzVector>>& events,
                              const std::vector<std::vector<int>>& offsets, const std::vector<int>& nPhsp,
                              const std::vector<std::string>& resonanceNames,
                              const std::map<std::string, int>& particleToIndex, double scale) {
  const std::vector<std::string> keys = uniqueROOTNames(resonanceNames);
  const int nParticles = static_cast<int>(particleToIndex.size());
  for (std::size_t r = 0; r < resonanceNames.size(); ++r) {
    std::vector<double*> weights;
    for (std::size_t g = 0; g < nPhsp.size(); ++g) {
      double* block = fit.deviceResonanceWeights[g].get();
      weights.push_back(block == nullptr ? nullptr : block + r * nPhsp[g]);
    }
    const std::vector<Slice> slices = slicesOf(events, offsets, nPhsp, 0, weights, nParticles, false);
    const std::string key = "h_" + keys[r];
    writeHistograms(file, requests.masses,
                    summedHistograms<MassHistConfig, TH1F>(CalculateMassHist, requests.masses, "_partial", slices,
                                                           particleToIndex), key, scale);
    writeHistograms(file, requests.angles,
                    summedHistograms<AngleHistConfig, TH1F>(CalculateAngleHist, requests.angles, "_partial", slices,
                                                            particleToIndex), key, scale);
  }
}

}  // namespace result_file_detail

void checkResultRequest(const std::string& path, int saveWeights) {
  if (saveWeights != 0 && saveWeights != 1)
    throw std::invalid_argument("writeResult: saveWeights must be 0 (no \"saved_weight\" tree) or 1 (with it), got " +
                                std::to_string(saveWeights));
  if (path.empty()) throw std::invalid_argument("writeResult: the path is empty");
  // ROOT reads the path as a URL: options after "?", an archive member after "#", a protocol before a leading
  // "name:", so the file written would not be the one named.
  const std::size_t special = path.find_first_of("?#");
  if (special != std::string::npos)
    throw std::invalid_argument("writeResult: the path \"" + path + "\" holds \"" + path[special] +
                                "\", which ROOT reads as part of a URL (options or an archive member); name the file "
                                "without it");
  const std::size_t colon = path.find(':');
  if (colon != std::string::npos && colon > 0 && path.find('/') > colon &&
      std::all_of(path.begin(), path.begin() + colon, [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      }))
    throw std::invalid_argument("writeResult: the path \"" + path + "\" begins with \"" + path.substr(0, colon + 1) +
                                "\", which ROOT reads as a URL protocol; write it as \"./" + path + "\"");
}

FitEvaluation evaluateFit(const std::vector<float2*>& amps, const std::vector<int>& nPhsp,
                          const std::vector<float2>& couplings, const std::vector<int>& counts, int nAmp, int nPol) {
  using namespace result_file_detail;
  const int nRes = static_cast<int>(counts.size());
  const std::size_t nPacked = static_cast<std::size_t>(nRes) * (nRes + 1) / 2;
  FitEvaluation fit;
  std::size_t nAll = 0;
  for (int n : nPhsp) nAll += n;
  fit.weights.assign(nAll, 0.0);
  fit.resonanceWeights.assign(nAll * nRes, 0.0);
  fit.deviceWeights.resize(nPhsp.size());
  fit.deviceResonanceWeights.resize(nPhsp.size());
  std::vector<double> unnormalised(nPacked, 0.0), perDevice(nPacked);
  std::size_t offset = 0;
  for (std::size_t g = 0; g < nPhsp.size(); ++g) {
    const int n = nPhsp[g];
    if (n == 0) continue;
    const int device = static_cast<int>(g);
    const std::string on = " on device " + std::to_string(device);
    DeviceGuard guard(device);
    DeviceBuffer<float2> dCouplings(device, couplings.size(), "writeResult: couplings");
    DeviceBuffer<int> dCounts(device, counts.size(), "writeResult: combination column counts");
    DeviceBuffer<double> dSum(device, 1, "writeResult: fit weight sum");
    DeviceBuffer<double> dInterference(device, nPacked, "writeResult: interference sums");
    DeviceBuffer<double> dWeights(device, n, "writeResult: fit weights");
    DeviceBuffer<double> dResonance(device, static_cast<std::size_t>(nRes) * n, "writeResult: resonance weights");
    copyChecked(dCouplings.get(), couplings.data(), dCouplings.bytes(), cudaMemcpyHostToDevice, "couplings" + on);
    copyChecked(dCounts.get(), counts.data(), dCounts.bytes(), cudaMemcpyHostToDevice, "column counts" + on);
    zeroChecked(dSum.get(), dSum.bytes(), "fit weight sum" + on);
    zeroChecked(dInterference.get(), dInterference.bytes(), "interference sums" + on);
    zeroChecked(dResonance.get(), dResonance.bytes(), "resonance weights" + on);
    computeResults(amps[g], dCouplings.get(), dWeights.get(), dSum.get(), dResonance.get(), dInterference.get(),
                   dCounts.get(), nRes, n, nAmp, nPol);
    double sum = 0.0;
    copyChecked(&sum, dSum.get(), sizeof(double), cudaMemcpyDeviceToHost, "fit weight sum" + on);
    copyChecked(perDevice.data(), dInterference.get(), dInterference.bytes(), cudaMemcpyDeviceToHost,
                "interference sums" + on);
    copyChecked(fit.weights.data() + offset, dWeights.get(), dWeights.bytes(), cudaMemcpyDeviceToHost,
                "fit weights" + on);
    copyChecked(fit.resonanceWeights.data() + offset * nRes, dResonance.get(), dResonance.bytes(),
                cudaMemcpyDeviceToHost, "resonance weights" + on);
    // The device normalised its sums by its own weight sum; weighting by it gives the plain sums back.
    if (sum > 0.0)
      for (std::size_t i = 0; i < nPacked; ++i) unnormalised[i] += sum * perDevice[i];
    fit.weightSum += sum;
    fit.deviceWeights[g] = std::move(dWeights);
    fit.deviceResonanceWeights[g] = std::move(dResonance);
    offset += n;
  }
  fit.interference.assign(nPacked, 0.0);
  if (fit.weightSum > 0.0)
    for (std::size_t i = 0; i < nPacked; ++i) fit.interference[i] = unnormalised[i] / fit.weightSum;
  return fit;
}

std::string plotRefusal(const PlotConfig& plot) {
  using result_file_detail::rangeRefusal;
  const std::size_t axes = plot.type == "dalitz" ? 2 : 1;
  const std::size_t groups = result_file_detail::groupsNeeded(plot.type);
  if (!plot.problem.empty()) return plot.problem;
  if (plot.inputs.empty()) return "no \"input\"";
  if (plot.inputs.size() < groups)
    return "\"input\" needs " + std::to_string(groups) + " particle groups, got " + std::to_string(plot.inputs.size());
  for (std::size_t i = 0; i < groups; ++i)
    if (plot.inputs[i].empty()) return "particle group " + std::to_string(i) + " of \"input\" is empty";
  if (plot.display.size() < 2)
    return "\"display\" needs two labels (x, y), got " + std::to_string(plot.display.size());
  if (plot.bins.size() < axes)
    return "\"bins\" needs " + std::to_string(axes) + " counts, got " + std::to_string(plot.bins.size());
  for (std::size_t a = 0; a < axes; ++a)
    if (plot.bins[a] < 1) return "bin count " + std::to_string(plot.bins[a]) + " is below 1";
  const long long cells = axes > 1 ? static_cast<long long>(plot.bins[0]) * plot.bins[1] : plot.bins[0];
  if (cells > kMaxHistogramCells)
    return (axes > 1 ? std::to_string(plot.bins[0]) + " x " + std::to_string(plot.bins[1]) + " = " : std::string()) +
           std::to_string(cells) + " bins exceed the " + std::to_string(kMaxHistogramCells) +
           " cells a histogram may have";
  if (plot.ranges.size() < axes)
    return "\"range\" needs " + std::to_string(axes) + " ranges, got " + std::to_string(plot.ranges.size());
  for (std::size_t a = 0; a < axes; ++a) {
    const std::string refusal = rangeRefusal(plot.ranges[a], axes > 1 ? (a == 0 ? "x " : "y ") : "");
    if (!refusal.empty()) return refusal;
  }
  return "";
}

PlotRequests buildPlotRequests(const std::vector<PlotConfig>& plots) {
  PlotRequests requests;
  std::map<std::string, int> seen;
  for (const auto& plot : plots) {
    if (plot.type != "mass" && plot.type != "cosbeta" && plot.type != "dalitz") {
      std::cerr << "Warning: plot type \"" << plot.type << "\" is not known; plot skipped" << std::endl;
      continue;
    }
    const int k = seen[plot.type]++;
    const std::string refusal = plotRefusal(plot);
    if (!refusal.empty()) {
      std::cerr << "Error: " << plot.type << " plot " << k << ": " << refusal << "; plot skipped" << std::endl;
      continue;
    }
    const std::string name = result_file_detail::directoryName(plot, k);
    const std::vector<std::string> display(plot.display.begin(), plot.display.begin() + 2);
    if (plot.type == "mass") {
      requests.masses.push_back({name, "", plot.inputs[0], plot.bins[0], plot.ranges[0], display});
      std::cout << "Creating mass histogram: " << name << std::endl;
    } else if (plot.type == "cosbeta") {
      requests.angles.push_back({name, "", plot.inputs, plot.bins[0], plot.ranges[0], display});
      std::cout << "Creating angle histogram: " << name << std::endl;
    } else {
      requests.dalitzes.push_back({name, "", plot.inputs, plot.bins, plot.ranges, display});
      std::cout << "Creating dalitz histogram: " << name << std::endl;
    }
    requests.labels.emplace_back(name, display);
  }
  return requests;
}

int signalCount(int nData, double bkgWeightSum) { return static_cast<int>(nData - bkgWeightSum); }

std::vector<std::string> weightBranchNames(const std::vector<std::string>& resonanceNames) {
  std::vector<std::string> names{"totalweight"};
  std::set<std::string> taken{"totalweight"};
  for (const auto& resonance : resonanceNames) {
    std::string name = "weight_" + resonance;
    for (int i = 1; taken.count(name) > 0; ++i) name = "weight_" + resonance + "_" + std::to_string(i);
    taken.insert(name);
    names.push_back(name);
  }
  return names;
}

ResultFileWriter::ResultFileWriter(const std::string& path) : path_(path), addDirectory_(TH1::AddDirectoryStatus()) {
  // "RECREATE" unlinks whatever the path names first: a directory or a device node would be lost.
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    throw std::runtime_error("writeResult: cannot create the result file \"" + path +
                             "\": the path exists and is not a regular file");
  // Histograms stay out of ROOT's directories: this writer owns them and writes them under their keys.
  TH1::AddDirectory(false);
  file_ = new TFile(path.c_str(), "RECREATE", "", 101);
  if (file_->IsZombie() || !file_->IsWritable() || file_->TestBit(TFile::kWriteError)) {
    // The destructor does not run for a constructor that throws.
    delete file_;
    file_ = nullptr;
    TH1::AddDirectory(addDirectory_);
    fail("cannot create the result file");
  }
}

ResultFileWriter::~ResultFileWriter() {
  if (file_ != nullptr) {
    const bool failed = !closed_;
    file_->Close("");
    delete file_;
    std::error_code ec;
    if (failed && std::filesystem::is_regular_file(path_, ec)) std::filesystem::remove(path_, ec);
  }
  TH1::AddDirectory(addDirectory_);
}

void ResultFileWriter::fail(const std::string& what) {
  throw std::runtime_error("writeResult: " + what + " \"" + path_ + "\"");
}

TDirectory* ResultFileWriter::top() {
  file_->cd();
  return file_;
}

TDirectory* ResultFileWriter::makeDirectory(const std::string& name) {
  TDirectory* dir = file_->mkdir(name.c_str(), "", false);
  if (dir == nullptr) fail("cannot make the directory \"" + name + "\" in");
  return dir;
}

TDirectory* ResultFileWriter::directory(const std::string& name) {
  TDirectory* dir = file_->GetDirectory(name.c_str(), false);
  if (dir == nullptr) fail("no directory \"" + name + "\" in");
  dir->cd();
  return dir;
}

void ResultFileWriter::write(TDirectory* dir, const TObject& obj, const std::string& key) {
  const int bytes = dir->WriteTObject(&obj, key.c_str(), "Overwrite");
  if (bytes <= 0 || file_->TestBit(TFile::kWriteError)) fail("cannot write \"" + key + "\" to");
}

void ResultFileWriter::write(TTree& tree) {
  TDirectory::TContext context(tree.GetDirectory());
  const int bytes = tree.Write();
  if (bytes <= 0 || file_->TestBit(TFile::kWriteError))
    fail("cannot write the tree \"" + std::string(tree.GetName()) + "\" to");
}

void ResultFileWriter::close() {
  file_->Close("");
  closed_ = true;
  if (file_->TestBit(TFile::kWriteError)) {
    closed_ = false;
    fail("write error in");
  }
}

void analysis::writeResult(const at::Tensor& params, const std::string& path, int saveWeights) {
  using namespace result_file_detail;
  checkResultRequest(path, saveWeights);
  DeviceGuard guard(0);
  positiveSignalCount("writeResult");
  const at::Tensor v = couplingsAt(params, "writeResult").cpu().contiguous();
  std::vector<float2> couplings(n_amplitudes_);
  std::memcpy(couplings.data(), v.data_ptr(), couplings.size() * sizeof(float2));

  const std::vector<int> nPhsp = sampleCounts(gpu_event_counts_, 0), nData = sampleCounts(gpu_event_counts_, 1),
                         nBkg = sampleCounts(gpu_event_counts_, 2);
  const int NP = total(nPhsp), ND = total(nData), NB = total(nBkg);
  const int nRes = static_cast<int>(sl_vector_counts_.size());
  const FitEvaluation fit =
      evaluateFit(amplitudeBuffers(), nPhsp, couplings, sl_vector_counts_, n_amplitudes_, n_polarizations_);
  const int nSignal = signalCount(ND, NB > 0 ? bkg_weight_sum_ : 0.0);
  // Without fit intensity (no phase-space event, or every coupling 0) nothing can be scaled to the signal count.
  const double scale = fit.weightSum > 0.0 ? nSignal / fit.weightSum : 0.0;

  const PlotRequests requests = buildPlotRequests(config_.getPlotConfigs());
  std::map<std::string, int> particleToIndex;
  for (std::size_t i = 0; i < particles_.size(); ++i) particleToIndex[particles_[i].name] = static_cast<int>(i);
  const int nParticles = static_cast<int>(particleToIndex.size());
  std::vector<DeviceBuffer<LorentzVector>> events = convertToLorentzVectors(gpu_momenta_, particleToIndex);

  ResultFileWriter file(path);
  writeLegends(file, legends_);
  writeInterference(file, fit.interference, nRes);
  if (saveWeights == 1) writeWeights(file, fit, nPhsp, resonance_names_, scale);
  makeDirectories(file, requests);

  if (ND > 0)
    writeSampleHistograms(file, requests, slicesOf(events, gpu_event_offsets_, nData, 1, {}, nParticles, true),
                          particleToIndex, "_data", "hdata", 1.0);
  std::vector<double*> fitWeights, bkgWeights;
  for (const auto& w : fit.deviceWeights) fitWeights.push_back(w.get());
  for (std::size_t g = 0; g < nBkg.size(); ++g)
    bkgWeights.push_back(g < d_bkg_weights_.size() ? d_bkg_weights_[g].get() : nullptr);
  if (NP > 0)
    writeSampleHistograms(file, requests,
                          slicesOf(events, gpu_event_offsets_, nPhsp, 0, fitWeights, nParticles, true),
                          particleToIndex, "_fit", "hfit", scale);
  if (NB > 0)
    writeSampleHistograms(file, requests,
                          slicesOf(events, gpu_event_offsets_, nBkg, 2, bkgWeights, nParticles, false),
                          particleToIndex, "_bkg", "hbkg", 1.0);
  if (NP > 0)
    writeResonanceHistograms(file, requests, fit, events, gpu_event_offsets_, nPhsp, resonance_names_,
                             particleToIndex, scale);
  file.close();
}

}  // namespace ornex
