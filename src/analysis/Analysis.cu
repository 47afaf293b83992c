#include "analysis/Analysis.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <set>
#include <stdexcept>

#include "analysis/EventReaders.h"
#include "analysis/GramMatrix.h"
#include "config/InputFiles.h"

namespace ornex {

namespace {

/// The configuration path of an analysis, refused when it names no file (MissingFileError) or one that cannot be
/// read (std::invalid_argument), so that a mistyped path fails here and not at the first getNLL. A path that is not
/// a regular file is refused by the configuration reader itself.
const std::string& readableConfigPath(const std::string& path) {
  const std::string where = "config file \"" + describePath(path) + "\"";
  if (!pathExists(path)) throw MissingFileError(where + " does not exist");
  if (access(path.c_str(), R_OK) != 0) throw std::invalid_argument(where + " cannot be read: " + std::strerror(errno));
  return path;
}

}  // namespace

analysis::analysis(const std::string& config_file) : config_(readableConfigPath(config_file)) {
  // Start-up works from device 0 and gives the caller's device back, also when it throws.
  const DeviceGuard onMain(0);
  if (!config_.isValid()) {
    std::cerr << "Warning: Config file \"" << config_file << "\" is empty or not found. Analysis not initialized."
              << std::endl;
    return;
  }
  initialize(config_file);
  initialized_ = true;
}

analysis::~analysis() = default;

void analysis::initialize(const std::string& config_file) {
  std::cout << "Reading config file: " << config_file << "\n"
            << "Particles: " << config_.getParticles().size() << "\n"
            << "Decay chains: " << config_.getDecayChains().size() << "\n"
            << "Resonances: " << config_.getResonances().size() << "\n"
            << "Constraints: " << config_.getConstraints().size() << std::endl;
  // The devices first: the parameter manager keeps its coupling matrix on device 0.
  countDevices();
  initializeParticles();
  initializePolarization();
  initializeDecayChains();

  const auto& files = config_.getDataFiles();
  const auto& order = config_.getDataOrder();
  legends_ = config_.getLegends();
  n_partial_waves_ = n_amplitudes_;
  std::vector<std::string> names;
  for (const auto& p : particles_) names.push_back(p.name);
  // A missing "phsp" or "data" entry leaves as std::out_of_range (IndexError in Python), naming the entry.
  for (const char* key : {"phsp", "data"})
    if (files.count(key) == 0)
      throw std::out_of_range(std::string("Data: no \"") + key + "\" sample is configured");
  checkDataOrder(order);

  std::vector<MomentaMap> samples;
  samples.push_back(readSample("phsp", "phase space", order, names));
  samples.push_back(readSample("data", "data", order, names));
  if (files.count("bkg") > 0) samples.push_back(readSample("bkg", "background", order, names));
  std::vector<int> counts;
  for (const auto& s : samples) counts.push_back(static_cast<int>(eventCount(s)));
  initializeMultiGPUs(counts);
  std::cout << "Calculating amplitudes..." << std::endl;
  gpu_momenta_ = mergeMaps(std::move(samples), gpu_event_counts_);
  computeOffsets();
  d_amplitudes_ = calculateAmplitudes(gpu_momenta_, &amp_calc_);
  refuseNonFiniteAmplitudes(order);
  if (!amp_calc_.empty()) params_mgr_.setNFreeTheta(static_cast<int>(amp_calc_.nFreeResParams()));
  // Theta is named after the slots, which exist only now: a resonance shared through "trans" has one set.
  std::vector<std::string> paramNames = amplitude_names_;
  for (const auto& name : amp_calc_.slotNames()) paramNames.push_back(name);
  params_mgr_.setParamNames(paramNames);

  loadWeights();
  for (const auto& [first, count] : amp_calc_.movingColumns())
    likelihood_workspace_.gram.moving.push_back(GramColumns{first, count});
  buildGram();
  cudaSetDevice(0);
  std::cout << "Number of GPUs available: " << n_gpus_ << "\n"
            << "Number of partial waves: " << n_partial_waves_ << "\n"
            << "Number of res parameters: " << params_mgr_.nFreeTheta() << "\n"
            << "Initialization complete." << std::endl;
}

void analysis::initializeParticles() {
  for (const auto& p : config_.getParticles()) particles_.push_back(p);
}

void analysis::initializePolarization() {
  const std::size_t n = particles_.size();
  std::vector<int> dims(n), hs(n, 1), ps(n, 1), pd(n);
  std::vector<std::vector<int>> idx(n);
  bool anyPolarized = false;
  for (std::size_t i = 0; i < n; ++i) {
    const Particle& p = particles_[i];
    dims[i] = p.J;
    for (int h : p.polarization) {
      if (std::abs(h) > p.J - 1 || (p.J - 1 - h) % 2 != 0)
        throw std::runtime_error("particle \"" + p.name + "\": polarization helicity " + std::to_string(h) +
                                 "/2 is not a helicity of its spin " + spinText(p.J));
      idx[i].push_back((p.J - h - 1) / 2);
    }
    anyPolarized = anyPolarized || p.is_polarized();
    pd[i] = idx[i].empty() ? dims[i] : static_cast<int>(idx[i].size());
  }
  n_helicity_total_ = 1;
  n_polarizations_ = 1;
  for (std::size_t i = n; i-- > 0;) {
    if (i + 1 < n) {
      hs[i] = hs[i + 1] * dims[i + 1];
      ps[i] = ps[i + 1] * pd[i + 1];
    }
    n_helicity_total_ *= dims[i];
    n_polarizations_ *= pd[i];
  }
  polarization_map_.clear();
  if (anyPolarized) {
    for (int k = 0; k < n_polarizations_; ++k) {
      int r = k, flat = 0;
      for (std::size_t l = 0; l < n; ++l) {
        const int q = r / ps[l];
        r %= ps[l];
        flat += hs[l] * (idx[l].empty() ? q : idx[l][q]);
      }
      polarization_map_.push_back(flat);
    }
  }
  std::cout << "polarization: " << n_polarizations_ << std::endl;
}

void analysis::initializeDecayChains() {
  DecayInfo model(config_);
  if (!model.isValid()) return;
  amplitude_names_ = model.amplitudeNames();
  resonance_names_ = model.resonanceNames();
  chain_infos_ = model.chainInfos();
  n_amplitudes_ = model.nAmplitudes();
  sl_vector_counts_ = model.nSLvectors();
  if (model.hasCouplingMatrix()) params_mgr_.setCouplingMatrix(model.couplingMatrix());
  // Fit mode 1: every amplitude has its own free coupling, through the identity coupling matrix.
  if (fit_mode_ == 1) {
    CouplingMatrixResult identity;
    identity.nAmps = identity.nChainParams = identity.nTotalParams = n_amplitudes_;
    identity.nStepParams = 0;
    for (int a = 0; a < n_amplitudes_; ++a) {
      identity.ampChainParam.push_back(a);
      identity.ampStepParams.emplace_back();
      identity.ampCoeff.push_back(1.0);
    }
    params_mgr_.setCouplingMatrix(identity);
  }
}

void analysis::countDevices() {
  int nDevices = 0;
  const cudaError_t err = cudaGetDeviceCount(&nDevices);
  if (err != cudaSuccess && err != cudaErrorNoDevice) {
    std::fprintf(stderr, "CUDA error at %s:%d - %s\n", __FILE__, __LINE__, cudaGetErrorString(err));
    throw std::runtime_error(std::string("cannot count the CUDA devices: ") + cudaGetErrorString(err));
  }
  cudaGetLastError();
  n_gpus_ = err == cudaSuccess ? nDevices : 0;
  if (n_gpus_ == 0) {
    std::cerr << "No GPUs available. Running on CPU." << std::endl;
    throw std::runtime_error("no CUDA device is available; the host build of ornex runs the engine on the CPU");
  }
}

void analysis::initializeMultiGPUs(std::vector<int> counts) {
  gpu_event_counts_.assign(n_gpus_, std::vector<int>(counts.size(), 0));
  for (int g = 0; g < n_gpus_; ++g)
    for (std::size_t s = 0; s < counts.size(); ++s)
      gpu_event_counts_[g][s] = counts[s] / n_gpus_ + (g < counts[s] % n_gpus_ ? 1 : 0);
}

void analysis::checkDataOrder(const std::vector<std::string>& order) const {
  if (order.empty()) throw std::runtime_error("Data: \"order\" is empty; list the final-state particles of an event");
  std::set<std::string> configured, seen;
  for (const auto& p : particles_) configured.insert(p.name);
  for (const auto& name : order) {
    if (configured.count(name) == 0)
      throw std::runtime_error("Data: \"order\" names \"" + name + "\", which is not a configured particle");
    if (!seen.insert(name).second)
      throw std::runtime_error("Data: \"order\" names \"" + name + "\" twice");
  }
  std::vector<std::string> missing;
  for (const auto& p : particles_)
    if (seen.count(p.name) == 0) missing.push_back(p.name);
  if (missing.size() != 1) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    throw std::runtime_error("Data: \"order\" must name every configured particle but the decaying mother; it leaves " +
                             std::to_string(missing.size()) + " out" + (list.empty() ? "" : " (" + list + ")"));
  }
}

MomentaMap analysis::readSample(const std::string& key, const std::string& label,
                                const std::vector<std::string>& order, const std::vector<std::string>& names) const {
  const std::vector<std::string>& fileinfo = config_.getDataFiles().at(key);
  if (fileinfo.size() > 1) {
    const std::string problem = nonRegularFileProblem(fileinfo[1]);
    if (!problem.empty())
      throw std::invalid_argument("the " + label + " sample \"" + key + "\": file " + describePath(fileinfo[1]) + " " +
                                  problem);
  }
  std::cout << "Reading " << label << " samples..." << std::endl;
  MomentaMap sample = readMomentaFromDat(fileinfo, order, names, -1, 0);
  const std::size_t n = eventCount(sample);
  std::cout << "events: " << n << std::endl;
  if (n == 0) {
    const std::string file = fileinfo.size() > 1 ? fileinfo[1] : std::string("(no file given)");
    throw std::runtime_error("the " + label + " sample \"" + key + "\" (" + file +
                             ") holds no event: the file is empty or could not be read");
  }
  if (n > static_cast<std::size_t>(INT_MAX))
    throw std::runtime_error("the " + label + " sample \"" + key + "\" holds more than 2^31 - 1 events");
  return sample;
}

void analysis::computeOffsets() {
  gpu_event_offsets_.clear();
  gpu_amp_offsets_.clear();
  const long long perEvent = static_cast<long long>(n_polarizations_) * n_amplitudes_;
  for (std::size_t g = 0; g < gpu_event_counts_.size(); ++g) {
    std::vector<int> ev{0}, amp{0};
    long long events = 0;
    for (int c : gpu_event_counts_[g]) {
      events += c;
      if (events * perEvent > INT_MAX)
        throw std::runtime_error("device " + std::to_string(g) + " would hold " + std::to_string(events * perEvent) +
                                 " amplitudes (" + std::to_string(events) + " events x " +
                                 std::to_string(n_polarizations_) + " polarizations x " +
                                 std::to_string(n_amplitudes_) +
                                 " amplitudes), more than the 2^31 - 1 one device can index; use more devices "
                                 "or fewer events");
      ev.push_back(static_cast<int>(events));
      amp.push_back(static_cast<int>(events * perEvent));
    }
    gpu_event_offsets_.push_back(ev);
    gpu_amp_offsets_.push_back(amp);
  }
}

void analysis::loadWeights() {
  const std::size_t nDevices = gpu_event_counts_.size();
  d_data_weights_.clear();
  d_phsp_weights_.clear();
  d_data_weights_.resize(nDevices);
  d_phsp_weights_.resize(nDevices);
  d_bkg_weights_.clear();
  bkg_weight_sum_ = 0.0;
  const auto& files = config_.getDataFiles();
  const bool hasBkg = files.count("bkg") > 0;
  std::vector<int> bkgCounts;
  for (const auto& row : gpu_event_counts_) bkgCounts.push_back(hasBkg ? row[2] : 0);
  if (!hasBkg && files.count("bkg_weights") > 0)
    std::cerr << "Warning: Data: \"bkg_weights\" is given without a \"bkg\" sample and is ignored" << std::endl;
  if (hasBkg && files.count("bkg_weights") > 0) {
    try {
      d_bkg_weights_ = readWeightsFromFile(files.at("bkg_weights"), bkgCounts);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(std::string("Data: \"bkg_weights\": ") + e.what());
    }
    for (std::size_t g = 0; g < d_bkg_weights_.size(); ++g) {
      if (bkgCounts[g] == 0) continue;
      DeviceGuard guard(static_cast<int>(g));
      const thrust::device_ptr<double> w(d_bkg_weights_[g].get());
      bkg_weight_sum_ += thrust::reduce(w, w + bkgCounts[g], 0.0);
    }
    if (!std::isfinite(bkg_weight_sum_))
      throw std::invalid_argument("Data: \"bkg_weights\": the background weights sum to " +
                                  std::to_string(bkg_weight_sum_) + ", not a finite number");
  } else {
    d_bkg_weights_.resize(nDevices);
    for (int c : bkgCounts) bkg_weight_sum_ += c;
  }
  long long nData = 0;
  for (const auto& row : gpu_event_counts_) nData += row[1];
  if (hasBkg && bkg_weight_sum_ >= static_cast<double>(nData))
    std::cerr << "Warning: The background weights sum to " << bkg_weight_sum_ << ", at least the " << nData
              << " data events: the signal count is not positive, and writeResult and getBranchFractions refuse it"
              << std::endl;
}

double analysis::positiveSignalCount(const std::string& caller) const {
  checkInitialized();
  long long nData = 0;
  for (const auto& row : gpu_event_counts_) nData += row.at(1);
  const double nSignal = static_cast<double>(nData) - bkg_weight_sum_;
  if (!(nSignal > 0.0))
    throw std::runtime_error(caller + ": the signal count (" + std::to_string(nData) +
                             " data events minus the background weight sum " + std::to_string(bkg_weight_sum_) +
                             ") is " + std::to_string(nSignal) + ", not positive");
  return nSignal;
}

void analysis::ensureGram() {
  if (gram_current_) return;
  refreshGramMatrix(d_phsp_gram_.get(), amplitudeBuffers(), phaseSpaceCounts(), n_polarizations_, n_amplitudes_,
                    1.0 / phaseSpaceWeight(), likelihood_workspace_.gram);
  gram_current_ = true;
}

void analysis::recomputeColumns(const double* theta) {
  const bool wasCurrent = gram_current_;
  gram_current_ = false;
  std::vector<float2*> amps = amplitudeBuffers();
  const bool wrote = amp_calc_.reComputeAmps(amps, theta, n_amplitudes_, gpu_event_offsets_, gpu_amp_offsets_,
                                             n_polarizations_, config_.getBfD());
  gram_current_ = wasCurrent && !wrote;
}

std::vector<int> analysis::phaseSpaceCounts() const {
  std::vector<int> counts;
  for (const auto& row : gpu_event_counts_) counts.push_back(row[0]);
  return counts;
}

double analysis::phaseSpaceWeight() const {
  double W = 0.0;
  for (const auto& row : gpu_event_counts_) W += row[0];
  return W > 0 ? W : 1.0;
}

void analysis::buildGram() {
  gram_current_ = false;
  const std::size_t elements = static_cast<std::size_t>(n_amplitudes_) * n_amplitudes_;
  if (!d_phsp_gram_ || d_phsp_gram_.size() != elements)
    d_phsp_gram_ = DeviceBuffer<float2>(0, elements, "the phase-space Gram matrix");
  buildGramMatrix(d_phsp_gram_.get(), amplitudeBuffers(), phaseSpaceCounts(), n_polarizations_, n_amplitudes_,
                  1.0 / phaseSpaceWeight(), &likelihood_workspace_.gram);
  gram_current_ = true;
}

std::vector<float2*> analysis::amplitudeBuffers() const {
  std::vector<float2*> out;
  for (const auto& b : d_amplitudes_) out.push_back(b.get());
  return out;
}

int analysis::getNVector() const {
  if (fit_mode_ != 1 && params_mgr_.hasCouplingMatrix()) return params_mgr_.couplingMatrix().nTotalParams;
  return params_mgr_.nFreeVector();
}

std::vector<std::string> analysis::getParamNames() const {
  const auto& names = params_mgr_.paramNames();
  if (fit_mode_ != 1) return names;
  const std::size_t k = params_mgr_.hasCouplingMatrix()
                            ? static_cast<std::size_t>(params_mgr_.couplingMatrix().nTotalParams)
                            : amplitude_names_.size();
  std::vector<std::string> out = amplitude_names_;
  for (std::size_t i = k; i < names.size(); ++i) out.push_back(names[i]);
  return out;
}

std::vector<std::vector<std::pair<double, double>>> analysis::getConstraintsValues() const {
  std::vector<std::vector<std::pair<double, double>>> out;
  for (const auto& group : params_mgr_.constraintsValues()) {
    out.emplace_back();
    for (const auto& v : group) out.back().emplace_back(v.real(), v.imag());
  }
  return out;
}

}  // namespace ornex
