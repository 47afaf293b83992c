#pragma once
// The analysis object: built from a configuration file, it reads the event samples, splits them over the devices,
// computes every event's amplitudes once, and holds what a fit needs (amplitude buffers, weights, the phase-space
// Gram matrix, the parameter manager and the amplitude blocks).
//
// Sample index: on every device the events are concatenated as phase space (0), data (1), background (2, when
// configured). Amplitude buffer of device g, sample s: element (e, p, a) at ampOffset[g][s] + (e nPol + p) nAmps + a,
// an nAmps x (events nPol) column-major complex64 matrix.

#include <ATen/core/Tensor.h>

#include <complex>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Backend.h"
#include "DeviceBuffer.h"
#include "amplitudes/AmpCalc.h"
#include "amplitudes/AmpCasDecay.h"
#include "config/ConfigParser.h"
#include "config/DecayInfo.h"
#include "hessian/CouplingHessianKernels.h"
#include "likelihood/NLLFunction.h"
#include "likelihood/Parameters.h"
#include "physics/PhysicsRecords.h"

namespace ornex {

/// The analysis of one configuration (lower case: the Python-facing class). Every public method works from device 0,
/// where the parameter tensors and the coupling arrays are, whichever device the caller has current, and makes the
/// caller's device current again on return, also when it throws.
class analysis {
 public:
  /// Parses the configuration; when it holds particles, runs the whole start-up. Without particles prints
  /// "Warning: Config file "<path>" is empty or not found. Analysis not initialized." and stays uninitialised.
  /// Throws (and frees everything it allocated) when the configuration file does not exist (MissingFileError,
  /// FileNotFoundError in Python) or is not a readable regular file, a sample is missing, empty, unreadable or not a regular file, an event gives
  /// amplitudes that are not finite, the background weights are not finite numbers, the data order does not name
  /// the final state, there is no device, the decay model or the amplitude engine refuses the model, or a device
  /// allocation fails: std::out_of_range for a missing "phsp" or "data" entry (IndexError in Python),
  /// std::invalid_argument for bad values of the files (ValueError), std::runtime_error otherwise. Warns when the
  /// background weights sum to at least the data count, and when "bkg_weights" comes without "bkg".
  explicit analysis(const std::string& config_file);
  /// Frees every device buffer on its device; the caller's device stays current.
  ~analysis();
  analysis(const analysis&) = delete;
  analysis& operator=(const analysis&) = delete;

  /// True once start-up has completed.
  bool isValid() const { return initialized_; }

  /// The negative log-likelihood at params = [Re v (n), Im v (n), theta (nT)] (float64, 1-D, contiguous, on
  /// device 0) as a differentiable 0-dimensional tensor; with free resonance parameters the amplitude columns and
  /// the Gram matrix are recomputed at theta first.
  at::Tensor getNLL(const at::Tensor& params);
  /// Hessian of the negative log-likelihood in [Re v (n) | Im v (n)] of the n free couplings `vector` (complex64,
  /// 1-D, on device 0), the resonance parameters held at the values of the current amplitude buffers (the Gram
  /// matrix is rebuilt from them first): float64 2n x 2n, row-major, on device 0. Data, background (weighted) and
  /// normalisation terms are summed in double over all devices; events are processed in batches of bounded size.
  /// Throws (c10::Error) "vector must be on CUDA", "vector must be ComplexFloat", "vector must be 1-dimensional"
  /// (in this order), for an uninitialised object, a vector on another device, a model with more than 64
  /// amplitudes, a vector longer than the amplitude count or one whose extension is not one coupling per
  /// amplitude; std::runtime_error when a device allocation fails. The current device is restored.
  at::Tensor computeCouplingHessian(const at::Tensor& vector);
  /// Recomputes every amplitude column with theta (float64, one value per free resonance parameter, on device 0,
  /// each finite and within kMaxParameterMagnitude: ValueError naming the parameter otherwise, before anything
  /// changes) at the configured barrier radius; the Gram matrix is not rebuilt.
  void reCalcAmp(const at::Tensor& theta);

  /// The exact Hessian of getNLL at params (float64, 1-D, contiguous, device 0, getNParams() entries) in the
  /// parameter layout [Re p | Im p | theta]: float64 (2n+T) x (2n+T), row-major, on device 0. The amplitude
  /// columns (when theta is free) and the Gram matrix are recomputed at params first and stay so.
  at::Tensor getHessian(const at::Tensor& params);
  /// Writes the ROOT result file of the fit at params (as getNLL takes it) to path: legends, interference
  /// matrix, per-event weights when saveWeights is 1, data/fit/background histograms of every plot request.
  /// Throws std::invalid_argument, before anything is computed, for a saveWeights other than 0 or 1 and a path
  /// that ROOT would read as a URL (checkResultRequest).
  void writeResult(const at::Tensor& params, const std::string& path, int saveWeights);
  /// Efficiency-corrected yields of every resonance combination at params (as getNLL takes it), from the
  /// "phsp_truth" sample: CPU float64 [nRes, 2] of (value, error). With the amplitude columns and the Gram matrix
  /// brought to params (they stay so) and the truth amplitudes computed at the same resonance parameters,
  /// value_r = nSignal F_r / G_tot: F_r = sum over truth events and polarizations of |sum over the columns a of
  /// combination r of v_a A|^2, G_tot = the total intensity summed over the phase-space sample. The truth sample
  /// is read, split over the devices and summed into one Gram matrix (double) batchSize events at a time (the
  /// argument exists for tests). error_r = sqrt(J_r C J_r^T) with the exact Jacobian J in [Re v | Im v] and C the
  /// inverse of the coupling Hessian off the common phase and scale of the couplings; when C cannot be formed (more
  /// than kMaxHessianAmplitudes amplitudes, or not positive definite there: smallest eigenvalue not above 1e-8 x
  /// the largest) one
  /// "Warning: " line on standard error says so and the errors are 0. Throws (c10::Error) "No phsp_truth in
  /// config", for more than 1000 resonance combinations and the checks of getNLL's parameters;
  /// std::runtime_error for a truth sample without events or a failed allocation. The per-device counts and
  /// offsets are restored on every exit; so is the current device.
  at::Tensor getBranchFractions(const at::Tensor& params, int batchSize = 100000);
  /// Stores the fit mode (0 chain x step couplings, 1 direct amplitudes); nothing is recomputed.
  void setFitMode(int mode) { fit_mode_ = mode; }
  int getFitMode() const { return fit_mode_; }
  /// AmpCalc::testBWRHessian as a CPU float64 tensor of 12 entries in the same order. Reads no state of the
  /// object, so it works on an uninitialised one too.
  at::Tensor testBWRHessian(double m, double m0, double g0, int L, double q, double q0, double d = 3.0) const;

  /// Number of free complex couplings n of the parameter vector [Re v (n), Im v (n), theta].
  int getNVector() const;
  /// Number of free resonance parameters (theta).
  int getNFreeTheta() const { return params_mgr_.nFreeTheta(); }
  /// 2 getNVector() + getNFreeTheta().
  int getNParams() const { return 2 * getNVector() + getNFreeTheta(); }
  /// The parameter names: one per coupling (the amplitude names), then one per free resonance parameter.
  std::vector<std::string> getParamNames() const;
  /// One name per amplitude column.
  std::vector<std::string> getAmplitudeNames() const { return amplitude_names_; }
  /// Number of polarization configurations.
  int getNPolarizations() const { return n_polarizations_; }
  /// The constraint groups' coupling indices and values (empty under the identity coupling matrix).
  std::vector<std::vector<int>> getConstraintsIndex() const { return params_mgr_.constraintsIndex(); }
  std::vector<std::vector<std::pair<double, double>>> getConstraintsValues() const;

  /// Clones of device 0's amplitudes of one sample: 1-D complex64 tensors of events x nPol x nAmps on device 0
  /// (the CPU in the host build); the background one has shape [0] without a background sample.
  at::Tensor getPhspTensor() const;
  at::Tensor getDataTensor() const;
  at::Tensor getBkgTensor() const;
  /// Device 0's background weights (float64), shape [0] when it has none.
  at::Tensor getBkgWeightsTensor() const;
  /// Amplitude columns per resonance combination, int32 on device 0.
  at::Tensor getSLVectors() const;
  /// CPU float64 [3, nSlots]: initial values, lower and upper bounds of the free resonance parameters.
  at::Tensor getFreeResParams() const;
  /// Device 0's spin-orbit amplitudes of every topology as CPU complex128 [nSL total, nEv, nPol]; a topology with
  /// identical particles contributes its term blocks, and then the tensor is [nTerms, nSL total, nEv, nPol]
  /// (every topology padded with zeros to the largest term count).
  at::Tensor getSLAmpsTensor() const;
  /// Writes device 0's spin-orbit amplitudes of the first topology, every term block in order, as raw complex
  /// doubles (real, imaginary; machine byte order) at index ((t nSL + c) nEv + e) nPol + p. Throws
  /// std::runtime_error when the file cannot be written.
  void saveSLAmps(const std::string& path) const;

  /// Events per device and sample; cumulative event starts and amplitude offsets per device (leading 0).
  const std::vector<std::vector<int>>& gpuEventCounts() const { return gpu_event_counts_; }
  const std::vector<std::vector<int>>& gpuEventOffsets() const { return gpu_event_offsets_; }
  const std::vector<std::vector<int>>& gpuAmpOffsets() const { return gpu_amp_offsets_; }
  /// Per device: the amplitude buffer (null when the device holds no event).
  std::vector<float2*> amplitudeBuffers() const;
  /// The nAmps x nAmps column-major Gram matrix of the phase-space amplitudes on device 0.
  const float2* phspGram() const { return d_phsp_gram_.get(); }
  /// Sum of the background weights (the background event count without weights; 0 without background).
  double bkgWeightSum() const { return bkg_weight_sum_; }
  int nAmplitudes() const { return n_amplitudes_; }
  int nGpus() const { return n_gpus_; }
  /// Polarization configuration -> flat helicity index (empty when no particle is polarized).
  const std::vector<int>& polarizationMap() const { return polarization_map_; }
  const Parameters& parameters() const { return params_mgr_; }
  const AmpCalc& ampCalc() const { return amp_calc_; }

 private:
  void initialize(const std::string& config_file);
  void initializeParticles();
  void initializePolarization();
  void initializeDecayChains();
  void initializeMultiGPUs(std::vector<int> counts);
  /// Counts the devices into n_gpus_; a failing count ("CUDA error at ...") and no device ("No GPUs available.
  /// Running on CPU.") print their line and throw std::runtime_error.
  void countDevices();

  /// Refuses a data order that is empty, names a particle twice or an unknown particle, or leaves other than
  /// exactly one configured particle (the mother) out.
  void checkDataOrder(const std::vector<std::string>& order) const;
  /// Reads one sample (key of the data section), prints its lines and refuses an empty or unreadable sample.
  MomentaMap readSample(const std::string& key, const std::string& label, const std::vector<std::string>& order,
                        const std::vector<std::string>& names) const;
  /// Fills the event and amplitude offsets from the counts; refuses a device whose amplitude buffer would hold
  /// 2^31 elements or more.
  void computeOffsets();
  /// Background weights and their sum; unit (null) data and phase-space weights.
  void loadWeights();
  /// The phase-space Gram matrix on device 0.
  void buildGram();
  /// Unless the Gram matrix is current for the amplitude columns (`gram_current_`), the entries of the columns that
  /// move with the resonance parameters summed again (refreshGramMatrix).
  void ensureGram();
  /// The phase-space events per device, and their total (1 without any: the Gram matrix's scale is its inverse).
  std::vector<int> phaseSpaceCounts() const;
  double phaseSpaceWeight() const;
  /// reComputeAmps of the analysis's own buffers at theta (device 0), keeping `gram_current_` true only when no
  /// column was written.
  void recomputeColumns(const double* theta);
  /// Refuses (std::invalid_argument) the first event found whose amplitudes are not finite, naming its sample, its
  /// index in the sample and the reason read from its final-state four-momenta (data order `order`).
  void refuseNonFiniteAmplitudes(const std::vector<std::string>& order) const;
  /// The signal count, data events minus the background weight sum; std::runtime_error naming `caller` when it is
  /// not positive.
  double positiveSignalCount(const std::string& caller) const;
  /// Computes the amplitude buffers of the per-device momenta (one owner per device, empty where a device holds
  /// no event) and, with a calculator, registers every resonance combination as a block.
  std::vector<DeviceBuffer<float2>> calculateAmplitudes(const std::vector<MomentaMap>& momenta,
                                                        AmpCalc* calc) const;
  /// The topology of one placeholder combination of `chain`, with the polarization settings and the exchanged
  /// mappings of identical particles.
  std::shared_ptr<AmpCasDecay> buildTopology(const DecayChainConfig& chain, const std::vector<Particle>& placeholders,
                                             const std::vector<std::map<std::string, int>>& mappings,
                                             bool boson) const;
  /// The amplitude couplings v (complex64, nAmps, on device 0) of params = [Re p | Im p | theta] (refused unless
  /// float64, 1-D, contiguous, on device 0 with getNParams() entries, each finite and within
  /// kMaxParameterMagnitude: ValueError naming the entry, before anything changes; messages start with `caller`),
  /// after the amplitude columns (when theta is free) and the phase-space Gram matrix have been recomputed at theta
  /// with the configured barrier radius. Refuses a normalisation not above 1e-30 there (checkNormalisation).
  /// Device 0 is current on return.
  at::Tensor couplingsAt(const at::Tensor& params, const std::string& caller);
  /// The name of entry `index` of the parameter vector [Re p | Im p | theta]: "Re(<name>)", "Im(<name>)" of a
  /// coupling, the resonance parameter's name for theta (names as getParamNames gives them).
  std::string paramLabel(std::size_t index) const;
  /// The phase-space normalisation N = sum_{a,b} v_a G(a, b) conj(v_b) (double) of the couplings v (nAmps
  /// complex64 on device 0) with the current Gram matrix.
  double normalisation(const float2* v) const;
  /// The coupling block of the Hessian in [Re v | Im v] of the nAmps couplings cMain (complex64 on device 0), with
  /// the current amplitudes and Gram matrix: (2 nAmps)^2 doubles, row-major, on device 0 (an array of
  /// hessian_scratch_, valid until the next call).
  const double* couplingBlock(const float2* cMain) const;
  /// Adds the theta-theta and coupling-theta blocks of the Hessian at couplings vMain (nAmps complex64 on device
  /// 0) to Hext (host, (2 nAmps + T)^2 row-major over [Re v | Im v | theta]).
  void addThetaBlocks(const float2* vMain, std::vector<double>& Hext);
  /// Per device: the couplings (a copy on the device), amplitude buffer, sample counts and starts of the three
  /// theta passes, and the negated background weights (the pass differentiates -u ln I, the background adds w ln I);
  /// the copies are arrays of hessian_scratch_.
  struct ThetaPassInputs {
    std::vector<const float2*> couplings, amps;
    std::vector<const double*> bkgWeights;
    std::vector<int> nPhsp, nData, nBkg, dataOffset, bkgOffset;
    double dataTotal = 0.0;
    long long phspTotal = 0;
  };
  ThetaPassInputs thetaPassInputs(const float2* vMain) const;
  /// [dNLL/dRe v | dNLL/dIm v] (2 nAmps doubles, host) at couplings vMain, with the current amplitudes and Gram.
  std::vector<double> couplingGradient(const float2* vMain) const;
  /// Events of the "phsp_truth" sample as the reader returns them (read batchSize events at a time).
  int countTruthEvents(const std::vector<std::string>& fileinfo, const std::vector<std::string>& names,
                       int batchSize) const;
  /// The Gram matrix (nAmps x nAmps column-major, summed in double over batches) of the truth sample's amplitudes
  /// at the resonance parameters theta (device 0), read in batches of batchSize events; prints the event count and
  /// one line per batch. The per-device counts and offsets hold a batch's while it is processed and are restored
  /// on every exit.
  std::vector<std::complex<double>> truthSampleGram(const double* theta, int batchSize);
  /// Splits one truth batch over the devices (one sample per device, set into the counts and offsets), computes its
  /// amplitudes at theta and adds their Gram matrix into gram; the amplitudes are freed before return.
  void addTruthBatchGram(MomentaMap batch, const double* theta, std::vector<std::complex<double>>& gram);
  /// The branching-fraction errors sqrt(J_r C J_r^T) for the couplings v (device 0; vHost their host copy) and the
  /// Jacobian (nRes x 2 nAmps, row-major); 0 with one warning line when the covariance cannot be formed.
  std::vector<double> branchFractionErrors(const at::Tensor& v, const std::vector<std::complex<double>>& vHost,
                                           const std::vector<double>& jacobian);
  /// The checks shared by the tensor accessors: an initialised object.
  void checkInitialized() const;
  /// Clone of device 0's amplitudes of sample s (shape [0] when the sample is absent or empty there).
  at::Tensor sampleTensor(std::size_t s) const;

  int n_partial_waves_ = 0;
  int n_polarizations_ = 0;
  int n_helicity_total_ = 1;
  std::vector<int> polarization_map_;
  std::vector<int> sl_vector_counts_;
  std::vector<DeviceBuffer<float2>> d_amplitudes_;
  DeviceBuffer<float2> d_phsp_gram_;
  /// Whether d_phsp_gram_ is the Gram matrix of the phase-space columns as they are: false from before any column
  /// is written (or the matrix rebuilt) until the matrix is built from them.
  bool gram_current_ = false;
  std::vector<DeviceBuffer<double>> d_data_weights_;
  std::vector<DeviceBuffer<double>> d_phsp_weights_;
  std::vector<DeviceBuffer<double>> d_bkg_weights_;
  double bkg_weight_sum_ = 0.0;
  int n_gpus_ = 0;
  std::vector<std::vector<int>> gpu_event_counts_;
  std::vector<std::vector<int>> gpu_event_offsets_;
  std::vector<std::vector<int>> gpu_amp_offsets_;
  std::vector<MomentaMap> gpu_momenta_;
  std::vector<std::string> amplitude_names_;
  std::vector<std::string> resonance_names_;
  std::vector<std::string> legends_;
  Parameters params_mgr_;
  ConfigParser config_;
  std::vector<Particle> particles_;
  int n_amplitudes_ = 0;
  std::vector<ChainInfo> chain_infos_;
  AmpCalc amp_calc_;
  LikelihoodWorkspace likelihood_workspace_;
  /// The device arrays of getHessian and of the model's normalisation, kept between calls.
  mutable ScratchBuffers hessian_scratch_;
  mutable CouplingHessianWorkspace coupling_hessian_workspace_;
  bool initialized_ = false;
  int fit_mode_ = 1;
};

}  // namespace ornex
