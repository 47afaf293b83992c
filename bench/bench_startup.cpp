// Start-up of the analysis on the bundled model examples/model.yml (J/psi -> p pbar eta through N(1535) and
// N(1650), two chains linked by "trans"), host build. Generates a phase-space and a smaller data sample of the
// model's final state, writes them as text into a temporary directory with a copy of the model whose Data section
// names them, starts the analysis and times its phases by the timestamps of its progress lines. Beside it: reading
// the phase-space sample on its own (text and a ROOT tree of the same events), cutting the samples per device,
// and the Gram product on the analysis's own amplitude buffers against the machine's bounds (complex
// single-precision GEMM peak and read bandwidth, both measured here). Memory: the resident set and its peak, and
// the emulated devices' allocations and their peak, for every interval between two progress lines, and the
// start-up's peak against what stays resident after it. The directory is removed at the end.
//
// Usage: bench_startup [phase-space events] [data events]   (1,000,000 and a tenth of that by default)

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <streambuf>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "DeviceBuffer.h"
#include "analysis/Analysis.h"
#include "analysis/EventReaders.h"
#include "analysis/GramMatrix.h"
#include "config/ConfigParser.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ornex::LorentzVector;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_startup: %s\n", what.c_str());
  std::exit(1);
}

/// Momentum (GeV) of either daughter of M -> m1 m2 in the rest frame of M; 0 below threshold.
double breakupMomentum(double M, double m1, double m2) {
  const double x = (M * M - (m1 + m2) * (m1 + m2)) * (M * M - (m1 - m2) * (m1 - m2));
  return x > 0.0 ? std::sqrt(x) / (2.0 * M) : 0.0;
}

/// Four-momentum of mass m and momentum q along the unit vector (cos phi sin theta, sin phi sin theta, cos theta)
/// of an isotropic direction drawn from rng, times `sign`.
LorentzVector isotropic(std::mt19937_64& rng, double m, double q, double sign) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double cosTheta = 2.0 * u(rng) - 1.0;
  const double phi = 2.0 * M_PI * u(rng);
  const double sinTheta = std::sqrt(std::max(0.0, 1.0 - cosTheta * cosTheta));
  const double s = sign * q;
  return {std::sqrt(m * m + q * q), s * sinTheta * std::cos(phi), s * sinTheta * std::sin(phi), s * cosTheta};
}

/// p boosted by the velocity (bx, by, bz) (units of c, |b| < 1).
LorentzVector boost(const LorentzVector& p, double bx, double by, double bz) {
  const double b2 = bx * bx + by * by + bz * bz;
  if (b2 <= 0.0) return p;
  const double gamma = 1.0 / std::sqrt(1.0 - b2);
  const double bp = bx * p.px + by * p.py + bz * p.pz;
  const double k = (gamma - 1.0) * bp / b2 + gamma * p.E;
  return {gamma * (p.E + bp), p.px + k * bx, p.py + k * by, p.pz + k * bz};
}

/// n unweighted three-body phase-space events of a mother of mass M at rest decaying to masses m[0], m[1], m[2]
/// (GeV), event-major (particle k of event e at 3 e + k). Sequential two-body method: the (0, 1) mass is drawn
/// uniformly and kept with probability q01 q2 / max, then 0 and 1 go back to back in their rest frame and that
/// system recoils against 2 in the mother's frame, both directions isotropic.
std::vector<LorentzVector> phaseSpaceEvents(double M, const std::vector<double>& m, int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double lo = m[0] + m[1], hi = M - m[2];
  const double wMax = breakupMomentum(hi, m[0], m[1]) * breakupMomentum(M, lo, m[2]);
  std::vector<LorentzVector> v;
  v.reserve(static_cast<std::size_t>(n) * 3);
  while (v.size() < static_cast<std::size_t>(n) * 3) {
    const double m01 = lo + (hi - lo) * u(rng);
    const double q01 = breakupMomentum(m01, m[0], m[1]), q2 = breakupMomentum(M, m01, m[2]);
    if (u(rng) * wMax >= q01 * q2) continue;
    const LorentzVector p0 = isotropic(rng, m[0], q01, 1.0);
    const LorentzVector p1(std::sqrt(m[1] * m[1] + q01 * q01), -p0.px, -p0.py, -p0.pz);
    const LorentzVector p2 = isotropic(rng, m[2], q2, -1.0);
    const double e01 = std::sqrt(m01 * m01 + q2 * q2);
    v.push_back(boost(p0, -p2.px / e01, -p2.py / e01, -p2.pz / e01));
    v.push_back(boost(p1, -p2.px / e01, -p2.py / e01, -p2.pz / e01));
    v.push_back(p2);
  }
  return v;
}

/// Exits unless every event conserves the mother's four-momentum (M, 0, 0, 0) and puts each particle on its mass
/// shell, to 1e-9 GeV.
void checkEvents(const std::vector<LorentzVector>& v, double M, const std::vector<double>& m) {
  double worst = 0.0;
  for (std::size_t e = 0; e < v.size() / 3; ++e) {
    LorentzVector sum;
    for (std::size_t k = 0; k < 3; ++k) {
      const LorentzVector& p = v[3 * e + k];
      sum = sum + p;
      const double mass2 = p.E * p.E - p.px * p.px - p.py * p.py - p.pz * p.pz;
      worst = std::max(worst, std::abs(std::sqrt(std::max(0.0, mass2)) - m[k]));
    }
    worst = std::max({worst, std::abs(sum.E - M), std::abs(sum.px), std::abs(sum.py), std::abs(sum.pz)});
  }
  if (worst > 1e-9) fail("the generated events are off the mother's momentum or a mass shell by " +
                         std::to_string(worst) + " GeV");
}

/// Copies the model at `source` to `target` with its Data section reduced to the data order and text samples
/// "phsp" and "data" at the given paths.
void writeModel(const std::string& source, const std::string& target, const std::string& phsp,
                const std::string& data) {
  std::ifstream in(source);
  if (!in) fail("cannot read the model " + source);
  std::ofstream out(target);
  bool inData = false, found = false;
  for (std::string line; std::getline(in, line);) {
    const bool indented = line.empty() || line[0] == ' ' || line[0] == '#';
    if (inData && !indented) {
      out << "  phsp: [dat, \"" << phsp << "\"]\n  data: [dat, \"" << data << "\"]\n\n";
      inData = false;
    }
    if (line.rfind("Data:", 0) == 0) {
      inData = found = true;
      out << line << "\n";
      continue;
    }
    if (!inData || line.rfind("  order:", 0) == 0) out << line << "\n";
  }
  if (inData) out << "  phsp: [dat, \"" << phsp << "\"]\n  data: [dat, \"" << data << "\"]\n";
  if (!found) fail(source + " has no Data section");
  if (!out) fail("cannot write " + target);
}

/// Memory of the process: resident set now and its peak since the last resetPeaks (VmRSS, VmHWM of
/// /proc/self/status), and the bytes the emulated devices hold allocated now and at most since then (summed over
/// the devices; in the host build they are part of the resident set). Bytes.
struct Memory {
  double rss = 0.0, peakRss = 0.0, device = 0.0, peakDevice = 0.0;
};

/// One "VmXXX:" field of /proc/self/status in bytes, 0 when absent.
double statusBytes(const std::string& status, const char* field) {
  const std::size_t at = status.find(field);
  return at == std::string::npos ? 0.0 : std::atof(status.c_str() + at + std::strlen(field)) * 1024.0;
}

Memory memoryNow() {
  std::ifstream in("/proc/self/status");
  const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Memory m;
  m.rss = statusBytes(status, "VmRSS:");
  m.peakRss = statusBytes(status, "VmHWM:");
  for (int d = 0; d < ornex::host::deviceCount(); ++d) {
    m.device += double(ornex::host::allocatedBytes(d));
    m.peakDevice += double(ornex::host::peakAllocatedBytes(d));
  }
  return m;
}

/// Starts both peaks of memoryNow anew from the current figures (the resident peak through /proc/self/clear_refs).
void resetPeaks() {
  std::ofstream("/proc/self/clear_refs") << "5";
  ornex::host::resetPeakAllocatedBytes();
}

/// A stream buffer that keeps every line written to it with the time its newline arrived and the memory of the
/// interval since the line before (the peaks restart at every line).
class LineClock : public std::streambuf {
 public:
  struct Line {
    std::string text;
    Clock::time_point at;
    Memory memory;
  };
  const std::vector<Line>& lines() const { return lines_; }

  /// Time of the `nth` (0-based) line that starts with `prefix`; exits when there is none.
  Clock::time_point when(const std::string& prefix, int nth = 0) const {
    for (const auto& l : lines_)
      if (l.text.rfind(prefix, 0) == 0 && nth-- == 0) return l.at;
    fail("the analysis printed no line \"" + prefix + "...\"");
  }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (c == '\n') {
      const auto at = Clock::now();
      lines_.push_back({current_, at, memoryNow()});
      resetPeaks();
      current_.clear();
    } else {
      current_ += static_cast<char>(c);
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
    return n;
  }

 private:
  std::vector<Line> lines_;
  std::string current_;
};

/// Redirects std::cout into a LineClock for its lifetime.
class CaptureCout {
 public:
  explicit CaptureCout(LineClock* clock) : previous_(std::cout.rdbuf(clock)) {}
  ~CaptureCout() { std::cout.rdbuf(previous_); }
  CaptureCout(const CaptureCout&) = delete;
  CaptureCout& operator=(const CaptureCout&) = delete;

 private:
  std::streambuf* previous_;
};

/// Best wall time (s) of `repeats` calls of run, after one call that is not timed.
template <typename Run>
double bestTime(int repeats, Run run) {
  run();
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = Clock::now();
    run();
    best = std::min(best, seconds(t0, Clock::now()));
  }
  return best;
}

/// The machine's complex single-precision GEMM rate (flop/s, 8 n^3 flops per product): best of a few square
/// n x n products through the host cuBLAS layer.
double cgemmPeak(int n) {
  const std::size_t elements = static_cast<std::size_t>(n) * n;
  ornex::DeviceBuffer<float2> a(0, elements, "GEMM peak A"), b(0, elements, "GEMM peak B"),
      c(0, elements, "GEMM peak C");
  for (std::size_t i = 0; i < elements; ++i) {
    a.get()[i] = make_cuFloatComplex(float(i % 13) * 0.01f, -float(i % 7) * 0.01f);
    b.get()[i] = make_cuFloatComplex(float(i % 11) * 0.01f, float(i % 5) * 0.01f);
  }
  cublasHandle_t handle = nullptr;
  if (cublasCreate_v2(&handle) != CUBLAS_STATUS_SUCCESS) fail("cannot create a cuBLAS handle");
  const cuComplex one = make_cuFloatComplex(1, 0), zero = make_cuFloatComplex(0, 0);
  const double t = bestTime(5, [&] {
    cublasCgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_C, n, n, n, &one, a.get(), n, b.get(), n, &zero, c.get(), n);
  });
  cublasDestroy_v2(handle);
  return 8.0 * double(n) * double(n) * double(n) / t;
}

/// Read bandwidth (bytes/s): best of a few multi-threaded streaming sums over `bytes` bytes at p.
double readBandwidth(const void* p, std::size_t bytes, std::uint64_t* sink) {
  const auto* words = static_cast<const ::bench::Word*>(p);
  const long long n = static_cast<long long>(bytes / sizeof(::bench::Word));
  const double t = bestTime(10, [&] { *sink += ::bench::sumWords(words, n); });
  return double(n) * sizeof(::bench::Word) / t;
}

/// Largest |x - y| over the n x n matrices at x and y (device memory), relative to the largest |y|.
double relativeDifference(const float2* x, const float2* y, int n) {
  const std::size_t elements = static_cast<std::size_t>(n) * n;
  std::vector<float2> hx(elements), hy(elements);
  cudaMemcpy(hx.data(), x, elements * sizeof(float2), cudaMemcpyDeviceToHost);
  cudaMemcpy(hy.data(), y, elements * sizeof(float2), cudaMemcpyDeviceToHost);
  double diff = 0.0, scale = 0.0;
  for (std::size_t i = 0; i < elements; ++i) {
    diff = std::max(diff, double(std::hypot(hx[i].x - hy[i].x, hx[i].y - hy[i].y)));
    scale = std::max(scale, double(std::hypot(hy[i].x, hy[i].y)));
  }
  return scale > 0.0 ? diff / scale : diff;
}

void printPhase(const char* what, double t, double events) {
  if (events > 0)
    std::printf("  %-52s %8.3f s  %11.0f events/s\n", what, t, events / t);
  else
    std::printf("  %-52s %8.3f s\n", what, t);
}

/// The mother (the particle missing from the data order) and final-state masses of the model, in data order.
void modelMasses(const std::string& model, double* mother, std::vector<double>* masses) {
  const ornex::ConfigParser config(model);
  const auto& order = config.getDataOrder();
  if (order.size() != 3) fail(model + ": the generator makes three-body events; the data order has " +
                              std::to_string(order.size()) + " particles");
  *mother = -1.0;
  masses->assign(3, -1.0);
  for (const auto& p : config.getParticles()) {
    const auto at = std::find(order.begin(), order.end(), p.name);
    if (at == order.end())
      *mother = p.mass;
    else
      (*masses)[at - order.begin()] = p.mass;
  }
  if (*mother <= 0.0 || *std::min_element(masses->begin(), masses->end()) < 0.0)
    fail(model + ": cannot tell the mother and final-state masses");
}

/// The files of one run: the samples (text, and the phase space also as a ROOT tree) and the model naming them.
struct Samples {
  std::string phspText, dataText, phspRoot, model;
};

/// Generates nPhsp phase-space and nData data events of the model's final state (both phase space: only the time
/// matters here), checks them, and writes them and the model's copy into dir.
Samples writeSamples(const std::string& source, const fs::path& dir, int nPhsp, int nData) {
  double mother = 0.0;
  std::vector<double> masses;
  modelMasses(source, &mother, &masses);
  const Samples files{(dir / "phsp.dat").string(), (dir / "data.dat").string(), (dir / "phsp.root").string(),
                      (dir / "model.yml").string()};
  const auto phsp = phaseSpaceEvents(mother, masses, nPhsp, 1);
  const auto data = phaseSpaceEvents(mother, masses, nData, 2);
  checkEvents(phsp, mother, masses);
  checkEvents(data, mother, masses);
  ornex::bench::writeTextEvents(files.phspText, phsp, 12);
  ornex::bench::writeTextEvents(files.dataText, data, 12);
  ornex::bench::writeRootEvents(files.phspRoot, "events", ornex::ConfigParser(source).getDataOrder(), phsp);
  writeModel(source, files.model, files.phspText, files.dataText);
  return files;
}

/// Starts the analysis on `model` with its progress lines captured by clock; *t0 and *tEnd are the times around
/// the constructor, *before the memory before it and *after the memory of the interval from the last line to the
/// constructor's return.
std::unique_ptr<ornex::analysis> startAnalysis(const std::string& model, LineClock* clock, Clock::time_point* t0,
                                               Clock::time_point* tEnd, Memory* before, Memory* after) {
  std::unique_ptr<ornex::analysis> a;
  CaptureCout capture(clock);
  resetPeaks();
  *before = memoryNow();
  *t0 = Clock::now();
  try {
    a = std::make_unique<ornex::analysis>(model);
  } catch (const std::exception& e) {
    for (const auto& l : clock->lines()) std::fprintf(stderr, "%s\n", l.text.c_str());
    fail(std::string("the analysis did not start: ") + e.what());
  }
  *tEnd = Clock::now();
  *after = memoryNow();
  if (!a->isValid()) fail("the analysis did not start on " + model);
  return a;
}

/// The constructor's reading and cutting steps run on their own (s).
struct Steps {
  double readText, readRoot, merge;
};

Steps timeSteps(const Samples& files, const ornex::analysis& a, int nPhsp) {
  const ornex::ConfigParser config(files.model);
  std::vector<std::string> names;
  for (const auto& p : config.getParticles()) names.push_back(p.name);
  const auto& order = config.getDataOrder();
  Steps t{};
  t.readText = ornex::bench::timeRead({"dat", files.phspText}, order, names, nPhsp, 1);
  t.readRoot = ornex::bench::timeRead({"ROOT", files.phspRoot, "events"}, order, names, nPhsp, 1);
  const std::vector<ornex::MomentaMap> samples = {
      ornex::readMomentaFromDat({"dat", files.phspText}, order, names, -1, 0),
      ornex::readMomentaFromDat({"dat", files.dataText}, order, names, -1, 0)};
  const auto start = Clock::now();
  const auto perDevice = ornex::mergeMaps(samples, a.gpuEventCounts());
  t.merge = seconds(start, Clock::now());
  return t;
}

/// The Gram product on the analysis's phase-space amplitudes and the machine's bounds for it.
struct Gram {
  int nAmps, nPol;
  double columns;     ///< K: phase-space events x polarizations
  double best;        ///< s, best of 3, all threads
  double oneThread;   ///< s, best of 3, one OpenMP thread
  double difference;  ///< largest deviation from the constructor's matrix, relative
  double flops;       ///< 8 A^2 K
  double bytes;       ///< 8 A K: the amplitudes read once
  double peak;        ///< cgemm flop/s
  int peakSize;
  double bandwidth;   ///< bytes/s of a streaming sum over the same amplitudes
  std::uint64_t checksum;
};

Gram timeGram(const ornex::analysis& a) {
  Gram g{};
  g.nAmps = a.nAmplitudes();
  g.nPol = a.getNPolarizations();
  std::vector<int> phspCounts;
  double phspTotal = 0.0;
  for (const auto& row : a.gpuEventCounts()) {
    phspCounts.push_back(row.at(0));
    phspTotal += row.at(0);
  }
  ornex::DeviceBuffer<float2> scratch(0, static_cast<std::size_t>(g.nAmps) * g.nAmps, "the scratch Gram matrix");
  const auto product = [&] {
    ornex::buildGramMatrix(scratch.get(), a.amplitudeBuffers(), phspCounts, g.nPol, g.nAmps, 1.0 / phspTotal);
  };
  g.best = bestTime(3, product);
  g.difference = relativeDifference(scratch.get(), a.phspGram(), g.nAmps);
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  g.oneThread = bestTime(3, product);
  omp_set_num_threads(threads);

  g.columns = phspTotal * g.nPol;
  g.flops = 8.0 * g.nAmps * double(g.nAmps) * g.columns;
  g.bytes = 8.0 * g.nAmps * g.columns;
  g.peakSize = 2048;
  g.peak = cgemmPeak(g.peakSize);
  g.bandwidth = readBandwidth(a.amplitudeBuffers().at(0), static_cast<std::size_t>(g.bytes), &g.checksum);
  return g;
}

void printGram(const Gram& g) {
  const double tCompute = g.flops / g.peak, tMemory = g.bytes / g.bandwidth;
  std::printf("Gram product: %d x %d from K = %.0f columns (events x polarizations), same as the constructor's to "
              "%.1e\n", g.nAmps, g.nAmps, g.columns, g.difference);
  std::printf("  all threads    %8.3f s  %7.1f GFLOP/s  %7.1f GB/s\n", g.best, g.flops / g.best * 1e-9,
              g.bytes / g.best * 1e-9);
  std::printf("  one thread     %8.3f s  %7.1f GFLOP/s  %7.1f GB/s\n", g.oneThread, g.flops / g.oneThread * 1e-9,
              g.bytes / g.oneThread * 1e-9);
  std::printf("  compute bound  %8.3f s  (8 A^2 K = %.2f GFLOP at the cgemm peak %.1f GFLOP/s, %d x %d)\n", tCompute,
              g.flops * 1e-9, g.peak * 1e-9, g.peakSize, g.peakSize);
  std::printf("  memory bound   %8.3f s  (8 A K = %.2f GB read once at %.1f GB/s, streaming sum)\n", tMemory,
              g.bytes * 1e-9, g.bandwidth * 1e-9);
  std::printf("  %s binds: the product takes %.1f x its bound   (checksum %llu)\n",
              tCompute >= tMemory ? "compute" : "memory", g.best / std::max(tCompute, tMemory),
              static_cast<unsigned long long>(g.checksum % 1000));
}

/// The memory of the start-up: before, peak and after, and the interval between two progress lines that holds the
/// peak, with the device allocations' share of it.
void printMemory(const LineClock& clock, const Memory& before, const Memory& after) {
  std::vector<LineClock::Line> intervals = clock.lines();
  intervals.push_back({"(the constructor's return)", Clock::time_point(), after});
  std::size_t top = 0;
  Memory peak;
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    const Memory& m = intervals[i].memory;
    if (m.peakRss > intervals[top].memory.peakRss) top = i;
    peak.peakRss = std::max(peak.peakRss, m.peakRss);
    peak.peakDevice = std::max(peak.peakDevice, m.peakDevice);
  }
  std::printf("memory of the start-up (GB; \"device\": the emulated devices' allocations, part of the RSS here)\n");
  std::printf("  before the constructor     RSS %7.3f   device %7.3f\n", before.rss * 1e-9, before.device * 1e-9);
  std::printf("  peak during it             RSS %7.3f   device %7.3f   (VmHWM; the host layer's peak)\n",
              peak.peakRss * 1e-9, peak.peakDevice * 1e-9);
  std::printf("  resident after it          RSS %7.3f   device %7.3f\n", after.rss * 1e-9, after.device * 1e-9);
  std::printf("  peak / resident            RSS %7.2f   device %7.2f   (above the RSS before: %.2f)\n",
              peak.peakRss / after.rss, peak.peakDevice / std::max(after.device, 1.0),
              (peak.peakRss - before.rss) / std::max(after.rss - before.rss, 1.0));
  const Memory& m = intervals[top].memory;
  const Memory& start = top > 0 ? intervals[top - 1].memory : before;
  std::printf("  the peak falls between \"%s\" and \"%s\": RSS %.3f -> peak %.3f -> %.3f, device allocations %.3f -> "
              "peak %.3f -> %.3f; beside the device allocations the peak holds at least %.3f of host memory\n",
              top > 0 ? intervals[top - 1].text.c_str() : "(the constructor's start)", intervals[top].text.c_str(),
              start.rss * 1e-9, m.peakRss * 1e-9, m.rss * 1e-9, start.device * 1e-9, m.peakDevice * 1e-9,
              m.device * 1e-9, (m.peakRss - m.peakDevice) * 1e-9);
}

}  // namespace

int main(int argc, char** argv) {
  const int nPhsp = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int nData = argc > 2 ? std::atoi(argv[2]) : std::max(1, nPhsp / 10);
  if (nPhsp < 1 || nData < 1) {
    std::fprintf(stderr, "usage: bench_startup [phase-space events >= 1] [data events >= 1]\n");
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("ornex_bench_startup_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const Samples files = writeSamples(std::string(ORNEX_EXAMPLES_DIR) + "/model.yml", dir, nPhsp, nData);

  LineClock clock;
  Clock::time_point t0, tEnd;
  Memory before, after;
  const auto a = startAnalysis(files.model, &clock, &t0, &tEnd, &before, &after);
  const Steps steps = timeSteps(files, *a, nPhsp);
  const Gram gram = timeGram(*a);

  const double tAmpPhase = seconds(clock.when("Calculating amplitudes..."), clock.when("Number of GPUs available:"));
  std::printf("start-up of examples/model.yml on %d phase-space and %d data events: %d amplitudes, %d polarizations, "
              "%d devices, %d threads\n", nPhsp, nData, gram.nAmps, gram.nPol, a->nGpus(), omp_get_max_threads());
  std::printf("constructor, timed by its progress lines; memory (GB) of the interval each line closes, its peak and "
              "its end\n  %10s  %8s %8s %8s %8s\n", "", "peak RSS", "RSS", "peak dev", "device");
  for (const auto& l : clock.lines())
    std::printf("  %8.3f s  %8.3f %8.3f %8.3f %8.3f  %s\n", seconds(t0, l.at), l.memory.peakRss * 1e-9,
                l.memory.rss * 1e-9, l.memory.peakDevice * 1e-9, l.memory.device * 1e-9, l.text.c_str());
  std::printf("  %8.3f s  %8.3f %8.3f %8.3f %8.3f  (the constructor returns)\n", seconds(t0, tEnd),
              after.peakRss * 1e-9, after.rss * 1e-9, after.peakDevice * 1e-9, after.device * 1e-9);
  printPhase("set-up (configuration, decay model, devices)", seconds(t0, clock.when("Reading phase space samples...")),
             0);
  printPhase("reading phase space, text",
             seconds(clock.when("Reading phase space samples..."), clock.when("events:", 0)), nPhsp);
  printPhase("reading data, text", seconds(clock.when("Reading data samples..."), clock.when("events:", 1)), nData);
  printPhase("cut, amplitudes, weights, Gram (one phase)", tAmpPhase, nPhsp + nData);
  printPhase("whole constructor", seconds(t0, tEnd), nPhsp + nData);
  std::printf("the same steps on their own:\n");
  printPhase("reading phase space, text", steps.readText, nPhsp);
  printPhase("reading phase space, ROOT tree (same events)", steps.readRoot, nPhsp);
  printPhase("cutting the samples per device (mergeMaps)", steps.merge, nPhsp + nData);
  printPhase("Gram product (best of 3)", gram.best, nPhsp);
  printPhase("amplitudes = phase - Gram - cut", tAmpPhase - gram.best - steps.merge, nPhsp + nData);
  printGram(gram);
  printMemory(clock, before, after);
  fs::remove_all(dir);
  return 0;
}
