#include "results/Histograms.h"

#include <climits>
#include <cmath>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "DeviceBuffer.h"

namespace ornex {

// Named rather than anonymous: the module compiles every source into one translation unit.
namespace histograms_detail {

constexpr int kHistogramThreads = 256;

unsigned int histogramBlocks(int n) {
  return static_cast<unsigned int>((n + kHistogramThreads - 1) / kHistogramThreads);
}

__host__ __device__ inline LorentzVector sumParticles(const LorentzVector* event, const int* indices, int n) {
  LorentzVector sum;
  for (int k = 0; k < n; ++k) sum = sum + event[indices[k]];
  return sum;
}

__host__ __device__ inline double minkowski(const LorentzVector& x, const LorentzVector& y) {
  return x.E * y.E - x.px * y.px - x.py * y.py - x.pz * y.pz;
}

// Bin of v on an axis that starts at low with bins of `width`, clamped to 0 .. nBins - 1; -1 when v lies outside
// [low, high) or is NaN.
__host__ __device__ inline int axisBin(double v, double low, double high, double width, int nBins) {
  if (!(v >= low) || !(v < high)) return -1;
  const int bin = static_cast<int>((v - low) / width);
  return bin < 0 ? 0 : (bin >= nBins ? nBins - 1 : bin);
}

std::string formatNumber(double x) {
  std::ostringstream out;
  out << x;
  return out.str();
}

void printHistogramLine(const std::string& line) { std::cerr << line << '\n'; }

// One axis of a request: bins and range checked, width = (high - low) / bins. Prints an "Error: " line naming the
// request (and the axis, when `axis` is not empty) and returns false when the axis cannot be binned.
bool checkAxis(std::size_t request, const std::string& axis, int bins, const std::vector<double>& range,
               double& width) {
  const std::string config = "Error: Config " + std::to_string(request) + (axis.empty() ? "" : " " + axis);
  if (range.size() < 2) {
    printHistogramLine(config + " range size < 2!");
    return false;
  }
  if (bins < 1) {
    printHistogramLine(config + " has " + std::to_string(bins) + " bins (needs at least 1)!");
    return false;
  }
  const double low = range[0], high = range[1];
  if (!std::isfinite(low) || !std::isfinite(high) || !(low < high)) {
    printHistogramLine(config + " range [" + formatNumber(low) + ", " + formatNumber(high) +
                       ") is not a finite interval with low < high!");
    return false;
  }
  width = (high - low) / bins;
  if (!std::isfinite(width) || !(width > 0.0)) {
    printHistogramLine(config + " range [" + formatNumber(low) + ", " + formatNumber(high) + ") over " +
                       std::to_string(bins) + " bins gives no usable bin width!");
    return false;
  }
  return true;
}

// Appends the indices of `names` to `indices`; prints an "Error: " line and returns false at the first name that
// is unknown or whose index lies outside the nParticles particles of an event.
bool appendParticles(const std::vector<std::string>& names, const std::map<std::string, int>& particleToIndex,
                     int nParticles, std::vector<int>& indices) {
  for (const std::string& name : names) {
    const auto found = particleToIndex.find(name);
    if (found == particleToIndex.end()) {
      printHistogramLine("Error: Particle '" + name + "' not found in particleToIndex map!");
      return false;
    }
    if (found->second < 0 || found->second >= nParticles) {
      printHistogramLine("Error: Particle '" + name + "' has index " + std::to_string(found->second) +
                         ", outside the " + std::to_string(nParticles) + " particles of an event!");
      return false;
    }
    indices.push_back(found->second);
  }
  return true;
}

// The flat index list of grouped particle names and each group's size; both empty after an unknown particle. The
// walk ends early when the list is still empty after a group.
void resolveGroups(const std::vector<std::vector<std::string>>& groups,
                   const std::map<std::string, int>& particleToIndex, int nParticles, std::vector<int>& indices,
                   std::vector<int>& sizes) {
  for (const auto& group : groups) {
    const std::size_t before = indices.size();
    if (!appendParticles(group, particleToIndex, nParticles, indices)) {
      indices.clear();
      sizes.clear();
      return;
    }
    sizes.push_back(static_cast<int>(indices.size() - before));
    if (indices.empty()) return;
  }
}

bool hasParticles(std::size_t request, const std::vector<int>& indices) {
  if (!indices.empty()) return true;
  printHistogramLine("Warning: Config " + std::to_string(request) + " has no valid particles!");
  return false;
}

bool hasGroups(std::size_t request, std::size_t groups, std::size_t needed) {
  if (groups >= needed) return true;
  printHistogramLine("Error: Config " + std::to_string(request) + " has " + std::to_string(groups) +
                     " particle groups (needs " + std::to_string(needed) + ")!");
  return false;
}

// The device work of one request: its routine, index and device, so that a failed copy or kernel names them.
class HistogramRequest {
 public:
  HistogramRequest(const char* routine, std::size_t request) : routine_(routine), request_(request) {
    cudaGetDevice(&device_);
  }

  template <typename T>
  DeviceBuffer<T> upload(const std::vector<T>& host, const char* what) const {
    DeviceBuffer<T> buffer(device_, host.size(), label(what));
    check(cudaMemcpy(buffer.get(), host.data(), buffer.bytes(), cudaMemcpyHostToDevice), what);
    return buffer;
  }

  DeviceBuffer<double> allocate(std::size_t n, const char* what) const {
    return DeviceBuffer<double>(device_, n, label(what));
  }

  DeviceBuffer<double> zeroed(std::size_t n, const char* what) const {
    DeviceBuffer<double> buffer(device_, n, label(what));
    check(cudaMemset(buffer.get(), 0, buffer.bytes()), what);
    return buffer;
  }

  std::vector<double> download(const DeviceBuffer<double>& buffer) const {
    std::vector<double> host(buffer.size());
    check(cudaMemcpy(host.data(), buffer.get(), buffer.bytes(), cudaMemcpyDeviceToHost), "bin copy");
    return host;
  }

  /// Throws when the launch failed or the kernel did not finish cleanly.
  void finish(cudaError_t launch, const char* kernel) const {
    check(launch, kernel);
    check(cudaDeviceSynchronize(), kernel);
  }

  std::string label(const char* what) const {
    return std::string(routine_) + " request " + std::to_string(request_) + " " + what;
  }

 private:
  void check(cudaError_t err, const char* what) const {
    if (err == cudaSuccess) return;
    cudaGetLastError();
    throw std::runtime_error(label(what) + " on device " + std::to_string(device_) +
                             " failed: " + cudaGetErrorString(err));
  }

  const char* routine_;
  std::size_t request_;
  int device_ = 0;
};

// The checks common to the three routines before their requests run; false (after one line) ends the routine.
template <typename Hist>
bool checkFrame(std::size_t nConfigs, const std::vector<Hist*>& outputHistograms, const LorentzVector* events,
                int nEvents) {
  if (outputHistograms.size() != nConfigs) {
    printHistogramLine("Error: outputHistograms size (" + std::to_string(outputHistograms.size()) +
                       ") does not match histConfigs size (" + std::to_string(nConfigs) + ")");
    return false;
  }
  if (nEvents == 0) {
    printHistogramLine("Warning: No events to process!");
    return false;
  }
  if (nEvents < 0) {
    printHistogramLine("Error: nEvents (" + std::to_string(nEvents) + ") is negative!");
    return false;
  }
  if (events == nullptr) {
    printHistogramLine("Error: events is null!");
    return false;
  }
  return true;
}

// Runs fill(i, config, histogram) for every request whose histogram exists, after resetting that histogram.
template <typename Config, typename Hist, typename Fill>
void forEachRequest(const std::vector<Config>& configs, std::vector<Hist*>& outputHistograms, Fill fill) {
  for (std::size_t i = 0; i < configs.size(); ++i) {
    Hist* histogram = outputHistograms[i];
    if (histogram == nullptr) {
      printHistogramLine("Error: outputHistograms[" + std::to_string(i) + "] is null!");
      continue;
    }
    histogram->Reset("");
    fill(i, configs[i], *histogram);
  }
}

// Computes one value per event on the device with launchValues(values), a launch of `kernel`, bins the values with
// the weights and sets the bins as the contents of the histogram with axis (bins, range[0], range[1]).
template <typename LaunchValues>
void fillOneDimensional(const HistogramRequest& request, const char* kernel, LaunchValues launchValues,
                        const double* weights, int nEvents, int bins, const std::vector<double>& range, double width,
                        TH1F& histogram) {
  DeviceBuffer<double> values = request.allocate(static_cast<std::size_t>(nEvents), "per-event values");
  request.finish(launchValues(values.get()), kernel);
  DeviceBuffer<double> deviceBins = request.zeroed(static_cast<std::size_t>(bins), "bins");
  request.finish(ORNEX_LAUNCH(fillHistogramKernel, histogramBlocks(nEvents), kHistogramThreads, 0, values.get(),
                              weights, nEvents, deviceBins.get(), bins, range[0], range[1], width),
                 "fillHistogramKernel");
  const std::vector<double> contents = request.download(deviceBins);
  histogram.SetBins(bins, range[0], range[1]);
  for (int j = 0; j < bins; ++j) histogram.SetBinContent(j + 1, contents[j]);
}

// A one-dimensional histogram has bins + 2 cells, which ROOT counts in an int.
bool fitsOneDimensional(std::size_t request, int bins) {
  if (bins <= INT_MAX - 2) return true;
  printHistogramLine("Error: Config " + std::to_string(request) + " has too many bins (" + std::to_string(bins) +
                     ") for a histogram!");
  return false;
}

bool fitsTwoDimensional(std::size_t request, int nbx, int nby) {
  if ((static_cast<long long>(nbx) + 2) * (static_cast<long long>(nby) + 2) <= INT_MAX) return true;
  printHistogramLine("Error: Config " + std::to_string(request) + " has too many bins (" + std::to_string(nbx) + " x " +
                     std::to_string(nby) + ") for a histogram!");
  return false;
}

bool isAsciiNameByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

}  // namespace histograms_detail

__global__ void MassCalculator(const LorentzVector* events, const int* indices, int nIndices, int nParticles,
                               int nEvents, double* out) {
  const int e = blockIdx.x * blockDim.x + threadIdx.x;
  if (e >= nEvents) return;
  const LorentzVector p =
      histograms_detail::sumParticles(events + static_cast<long long>(e) * nParticles, indices, nIndices);
  const double m2 = p.E * p.E - p.px * p.px - p.py * p.py - p.pz * p.pz;
  out[e] = m2 < 0.0 ? 0.0 : sqrt(m2);
}

__global__ void AngleCalculator(const LorentzVector* events, const int* indices, const int* groupSizes, int nParticles,
                                int nEvents, double* out) {
  using namespace histograms_detail;
  const int e = blockIdx.x * blockDim.x + threadIdx.x;
  if (e >= nEvents) return;
  const LorentzVector* event = events + static_cast<long long>(e) * nParticles;
  const LorentzVector a = sumParticles(event, indices, groupSizes[0]);
  const LorentzVector b = sumParticles(event, indices + groupSizes[0], groupSizes[1]);
  const LorentzVector c = sumParticles(event, indices + groupSizes[0] + groupSizes[1], groupSizes[2]);
  const double ab = minkowski(a, b), bb = minkowski(b, b), bc = minkowski(b, c);
  const double numerator = minkowski(a, c) * bb - ab * bc;
  const double denominator = (ab * ab - minkowski(a, a) * bb) * (bc * bc - bb * minkowski(c, c));
  out[e] = denominator <= 0.0 ? 0.0 : numerator / sqrt(denominator);
}

__global__ void fillHistogramKernel(const double* values, const double* weights, int n, double* bins, int nBins,
                                    double low, double high, double width) {
  const int e = blockIdx.x * blockDim.x + threadIdx.x;
  if (e >= n) return;
  const int bin = histograms_detail::axisBin(values[e], low, high, width, nBins);
  if (bin < 0) return;
  atomicAdd(&bins[bin], weights ? weights[e] : 1.0);
}

__global__ void fill2DHistogramKernel(const LorentzVector* events, const int* indices, const int* groupSizes,
                                      int nParticles, const double* weights, int nEvents, double* bins, int nbx,
                                      int nby, double xLow, double xHigh, double yLow, double yHigh, double xWidth,
                                      double yWidth) {
  using namespace histograms_detail;
  const int e = blockIdx.x * blockDim.x + threadIdx.x;
  if (e >= nEvents) return;
  const LorentzVector* event = events + static_cast<long long>(e) * nParticles;
  const LorentzVector x = sumParticles(event, indices, groupSizes[0]);
  const LorentzVector y = sumParticles(event, indices + groupSizes[0], groupSizes[1]);
  const int bx = axisBin(minkowski(x, x), xLow, xHigh, xWidth, nbx);
  const int by = axisBin(minkowski(y, y), yLow, yHigh, yWidth, nby);
  if (bx < 0 || by < 0) return;
  atomicAdd(&bins[static_cast<long long>(by) * nbx + bx], weights ? weights[e] : 1.0);
}

void CalculateMassHist(LorentzVector* events, const std::map<std::string, int>& particleToIndex,
                       const std::vector<MassHistConfig>& histConfigs, double* weights,
                       std::vector<TH1F*>& outputHistograms, int nEvents, int nParticles) {
  using namespace histograms_detail;
  if (!checkFrame(histConfigs.size(), outputHistograms, events, nEvents)) return;
  forEachRequest(histConfigs, outputHistograms, [&](std::size_t i, const MassHistConfig& config, TH1F& histogram) {
    std::vector<int> indices;
    if (!appendParticles(config.particles, particleToIndex, nParticles, indices)) indices.clear();
    double width = 0.0;
    if (!hasParticles(i, indices) || !checkAxis(i, "", config.bins, config.range, width) ||
        !fitsOneDimensional(i, config.bins))
      return;
    const HistogramRequest request("CalculateMassHist", i);
    const DeviceBuffer<int> deviceIndices = request.upload(indices, "particle indices");
    const int nIndices = static_cast<int>(indices.size());
    const auto masses = [&](double* values) {
      return ORNEX_LAUNCH(MassCalculator, histogramBlocks(nEvents), kHistogramThreads, 0, events, deviceIndices.get(),
                          nIndices, nParticles, nEvents, values);
    };
    fillOneDimensional(request, "MassCalculator", masses, weights, nEvents, config.bins, config.range, width,
                       histogram);
  });
}

void CalculateAngleHist(LorentzVector* events, const std::map<std::string, int>& particleToIndex,
                        const std::vector<AngleHistConfig>& histConfigs, double* weights,
                        std::vector<TH1F*>& outputHistograms, int nEvents, int nParticles) {
  using namespace histograms_detail;
  if (!checkFrame(histConfigs.size(), outputHistograms, events, nEvents)) return;
  forEachRequest(histConfigs, outputHistograms, [&](std::size_t i, const AngleHistConfig& config, TH1F& histogram) {
    std::vector<int> indices, sizes;
    resolveGroups(config.particles, particleToIndex, nParticles, indices, sizes);
    double width = 0.0;
    if (!hasParticles(i, indices) || !checkAxis(i, "", config.bins, config.range, width) ||
        !hasGroups(i, sizes.size(), 3) || !fitsOneDimensional(i, config.bins))
      return;
    const HistogramRequest request("CalculateAngleHist", i);
    const DeviceBuffer<int> deviceIndices = request.upload(indices, "particle indices");
    const DeviceBuffer<int> deviceSizes = request.upload(sizes, "group sizes");
    const auto cosines = [&](double* values) {
      return ORNEX_LAUNCH(AngleCalculator, histogramBlocks(nEvents), kHistogramThreads, 0, events, deviceIndices.get(),
                          deviceSizes.get(), nParticles, nEvents, values);
    };
    fillOneDimensional(request, "AngleCalculator", cosines, weights, nEvents, config.bins, config.range, width,
                       histogram);
  });
}

void CalculateDalitzHist(LorentzVector* events, const std::map<std::string, int>& particleToIndex,
                         const std::vector<DalitzHistConfig>& histConfigs, double* weights,
                         std::vector<TH2F*>& outputHistograms, int nEvents, int nParticles) {
  using namespace histograms_detail;
  if (!checkFrame(histConfigs.size(), outputHistograms, events, nEvents)) return;
  forEachRequest(histConfigs, outputHistograms, [&](std::size_t i, const DalitzHistConfig& config, TH2F& histogram) {
    std::vector<int> indices, sizes;
    resolveGroups(config.particles, particleToIndex, nParticles, indices, sizes);
    if (!hasParticles(i, indices)) return;
    if (config.ranges.size() < 2) {
      printHistogramLine("Error: Config " + std::to_string(i) + " range size < 2!");
      return;
    }
    if (config.bins.size() < 2) {
      printHistogramLine("Error: Config " + std::to_string(i) + " bins size < 2!");
      return;
    }
    double xWidth = 0.0, yWidth = 0.0;
    if (!checkAxis(i, "x axis", config.bins[0], config.ranges[0], xWidth) ||
        !checkAxis(i, "y axis", config.bins[1], config.ranges[1], yWidth) || !hasGroups(i, sizes.size(), 2) ||
        !fitsTwoDimensional(i, config.bins[0], config.bins[1]))
      return;
    const int nbx = config.bins[0], nby = config.bins[1];
    const std::vector<double>& xr = config.ranges[0];
    const std::vector<double>& yr = config.ranges[1];
    const HistogramRequest request("CalculateDalitzHist", i);
    const DeviceBuffer<int> deviceIndices = request.upload(indices, "particle indices");
    const DeviceBuffer<int> deviceSizes = request.upload(sizes, "group sizes");
    DeviceBuffer<double> deviceBins = request.zeroed(static_cast<std::size_t>(nbx) * nby, "bins");
    request.finish(ORNEX_LAUNCH(fill2DHistogramKernel, histogramBlocks(nEvents), kHistogramThreads, 0, events,
                                deviceIndices.get(), deviceSizes.get(), nParticles, weights, nEvents, deviceBins.get(),
                                nbx, nby, xr[0], xr[1], yr[0], yr[1], xWidth, yWidth),
                   "fill2DHistogramKernel");
    const std::vector<double> contents = request.download(deviceBins);
    histogram.SetBins(nbx, xr[0], xr[1], nby, yr[0], yr[1]);
    for (int j = 0; j < nby; ++j)
      for (int k = 0; k < nbx; ++k)
        histogram.SetBinContent(k + 1, j + 1, contents[static_cast<std::size_t>(j) * nbx + k]);
  });
}

std::string sanitizeROOTName(const std::string& s) {
  std::string out = s;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k + 2 < out.size() && static_cast<unsigned char>(out[k]) == 0xE2 &&
        static_cast<unsigned char>(out[k + 1]) == 0x86 && static_cast<unsigned char>(out[k + 2]) == 0x92)
      out.replace(k, 3, "_");
    else if (!histograms_detail::isAsciiNameByte(static_cast<unsigned char>(out[k])))
      out[k] = '_';
  }
  return out;
}

std::vector<std::string> uniqueROOTNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(sanitizeROOTName(name));
  const std::set<std::string> sanitized(out.begin(), out.end());
  std::set<std::string> taken;
  for (std::string& name : out) {
    if (taken.insert(name).second) continue;
    std::string candidate;
    for (int k = 1;; ++k) {
      candidate = name + "_" + std::to_string(k);
      if (!taken.count(candidate) && !sanitized.count(candidate)) break;
    }
    name = candidate;
    taken.insert(name);
  }
  return out;
}

}  // namespace ornex
