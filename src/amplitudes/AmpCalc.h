#pragma once
// The amplitude blocks of an analysis: for every resonance combination registered at start-up, its topology, its
// amplitude columns and its resonance records and line-shape parameters on every device; the free resonance
// parameters (slots) and the links that share parameters between resonances; recomputation of the columns when the
// fit changes the parameters, and per-block effective couplings.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "amplitudes/AmpCasDecay.h"
#include "Backend.h"
#include "physics/PhysicsRecords.h"
#include "physics/Resonance.h"

namespace ornex {

/// One registered resonance combination. Device arrays per device ordinal; owned by AmpCalc.
struct ResBlock {
  int casIndex = 0;                            ///< position of the topology in AmpCalc::casList
  std::vector<DeviceResonance*> resonances;    ///< the combination's records
  std::vector<double*> params;                 ///< flat parameter arrays (null when empty)
  std::vector<double*> channels;               ///< flat channel arrays (null when empty)
  std::vector<float2*> effCoupling;            ///< nTerms x nEv x nPol complex64 per device, on first use
  int nRes = 0;                                ///< number of resonances
  int ampOffset = 0;                           ///< first amplitude column

  ResBlock() = default;
  ResBlock(ResBlock&&) = default;
  ResBlock& operator=(ResBlock&&) = default;
};

/// One free resonance parameter: entry i of theta is slot i.
struct ParamSlot {
  int block;          ///< block of the resonance that owns the parameter
  int res;            ///< position of the resonance in the block
  int paramIndex;     ///< position in the resonance's ordered parameters
  double value;       ///< initial value
  double low;         ///< lower bound
  double high;        ///< upper bound
  std::string name;   ///< resonance name + "_" + parameter name, e.g. "Kst_mass"
};

/// One resonance whose line-shape products are differentiated in free parameters: record `res` of block `block`, its
/// variables the parameters paramIndex[k] (each one its line shape reads, at most kMaxLineShapeParams), which land on
/// the theta slots slotIndex[k] (the resonance's own, or its owner's when it is linked).
struct DerivativeItem {
  int block;
  int res;
  std::vector<int> paramIndex;
  std::vector<int> slotIndex;
};

/// The free parameter indices of a resonance: [] none; [-1] all of 0 .. size(values)-1; otherwise the entries
/// 0 <= i < size(values) in their order, each once (later duplicates and out-of-range entries are dropped).
std::vector<int> expandFreeIndices(const std::vector<double>& values, const std::vector<int>& indices);

/// The column pass of one recomputation, for a caller that runs it itself (AmpCalc::planColumns).
struct ColumnPlan {
  std::vector<std::vector<ColumnBlock>> stale;  ///< per device: the shares of the blocks whose columns are stale
  std::vector<int> nEv;  ///< per device: the events every block's topology holds (-1 when the topologies differ)
  bool wrote = false;    ///< whether any block's columns are stale
};

struct ThetaHessianCache;

/// Amplitude blocks and resonance slots.
class AmpCalc {
 public:
  AmpCalc();
  AmpCalc(const AmpCalc&) = delete;
  AmpCalc& operator=(const AmpCalc&) = delete;
  /// Frees every block's device arrays, device by device; the topologies are released with the members.
  ~AmpCalc();

  /// Registers one resonance combination of topology `cas` (after its computeSLAmps) owning the columns
  /// ampOffset .. ampOffset + nSLCombs - 1. freeIndices[k] and ranges[k] (matched to the free list by position;
  /// default value +- 50 %) give the free parameters of resonance k. A resonance named in `sharedNames` takes all
  /// its parameters from the resonance named renames[name] (or its own name) and has no slots: the one of chain
  /// sharedChains[name] (the chain the "trans" link pairs it with; its first block holding that name) when given,
  /// else the latest owner of slots under that name. Nothing when there is none.
  /// Within one `chain` (non-empty), a resonance with the same name and tag as one of an earlier block of that chain
  /// links to it the same way, so a resonance owns one set of slots per chain. Throws std::runtime_error when a
  /// link joins resonances of different models or parameter counts, naming both, or when a device allocation fails;
  /// the calculator is then left as it was (no block, slot, link or device array added).
  void addBlock(std::shared_ptr<AmpCasDecay> cas, const std::vector<Resonance>& resonances, int ampOffset,
                const std::vector<std::vector<int>>& freeIndices,
                const std::vector<std::vector<std::vector<double>>>& ranges, const std::set<std::string>& sharedNames,
                const std::map<std::string, std::string>& renames, const std::string& chain = std::string(),
                const std::map<std::string, std::string>& sharedChains = {});

  /// Writes theta (n = nFreeResParams doubles on the main device 0) into the blocks' parameters on every device,
  /// copies linked resonances' parameters from their owners, and recomputes the columns of `amps` of every block
  /// whose parameters changed since the last call on the same buffers (blocks without free parameters keep the
  /// columns of their start-up; a call that fails part-way leaves every block to be recomputed next time) (one
  /// complex64 buffer per device, nAmps columns, sample offsets per device) with barrier radius d: every column is
  /// the sum over its topology's amplitude terms of F_t x SL-amplitude block t (see AmpCasDecay::computeSLAmps).
  /// Returns whether it wrote any column (false at once without slots or blocks, and when no block's parameters
  /// changed). The current device is restored, also when it throws. The device
  /// copies of theta, the slot lists and the offset rows are kept from the first call on (the offset rows
  /// re-uploaded in place when their values change), so later calls allocate nothing. Throws std::runtime_error
  /// when an allocation fails.
  /// With lineShapeDerivatives the same pass also writes the line-shape derivatives of every derivative item
  /// (ensureLineShapeDerivatives), of the blocks it writes and of those whose derivatives are not current; without,
  /// the derivatives of the blocks it writes are no longer current.
  bool reComputeAmps(std::vector<float2*>& amps, const double* theta, int nAmps,
                     const std::vector<std::vector<int>>& evOffsets, const std::vector<std::vector<int>>& ampOffsets,
                     std::size_t nPol, double d, bool lineShapeDerivatives = false);

  /// reComputeAmps without its column pass, for a caller that writes the columns in a pass of its own (the
  /// likelihood with free line shapes, which sums the likelihood from the rows it writes): theta (nFreeResParams
  /// doubles on the main device 0) is written into the blocks' parameters on every device of `amps`, linked
  /// resonances take their owners', and the plan holds per device the share of every block whose columns are stale
  /// (`ColumnBlock` with writeColumns and no derivative records). The derivatives of those blocks are no longer
  /// current, and the buffers hold columns of no known theta until columnsWritten. Nothing for a calculator without
  /// slots or blocks. The current device is restored. Throws std::runtime_error when an allocation or copy fails.
  ColumnPlan planColumns(const std::vector<float2*>& amps, const double* theta,
                         const std::vector<std::vector<int>>& evOffsets,
                         const std::vector<std::vector<int>>& ampOffsets);
  /// Marks `amps` as holding the columns of the theta of the last planColumns, once the caller wrote every column of
  /// its plan.
  void columnsWritten(const std::vector<float2*>& amps);
  /// The arrays of derivative item j's block on device g (`ColumnBlock` without derivative records; writeColumns
  /// false).
  ColumnBlock itemBlock(std::size_t j, std::size_t g) const;

  /// On the current device g, for every block and every amplitude term t of its topology (term-major):
  /// effCoupling[(t nEv + e) nPol + p] = sum over its SL combinations c of SL amplitude (t, c, e, p) x
  /// couplings[ampOffset + c], accumulated in double and stored as complex64 (term 0 the topology itself, later
  /// terms its signed identical-particle exchanges, to be weighted with their own line shapes). `couplings` is a
  /// device array of complex64 couplings (all columns). The int is not used.
  void computeEffectiveCoupling(const float2* couplings, int unused);

  /// Adds to grad (nFreeResParams doubles, theta order, on the current device, the main device) the derivative in
  /// theta of one per-sample sum of the likelihood, for a pass over nEvents[g] events of every device g <
  /// size(factors) starting at position evOffsets[g] of the device's event order (0 on every device when evOffsets
  /// does not have size(factors) entries): -scale sum_{e,p} 2 Re(conj(f(e, p)) dS_ep/dtheta), S_ep = sum_a v_a
  /// A(e, p, a) the total amplitude of the columns with couplings v = couplings[g] (complex64, one per column) and
  /// f(e, p) = factors[g][i nPol + p] (complex64, i counting the pass's events). With f = w S / I this adds scale
  /// times the derivative of -sum_e w_e ln I_e, with f = S it adds -scale dsum_e I_e/dtheta. Each column's
  /// line-shape products are differentiated as the columns compute them with barrier radius d (term by term for
  /// identical particles): the derivatives of ensureLineShapeDerivatives, formed first where they are not those of
  /// the blocks' current parameters; a linked resonance adds to its owner's slots; a slot on a parameter the line
  /// shape does not read gets 0. Per-device sums in double (atomic), gathered on the main device and added to grad in one
  /// step, so grad is unchanged when the call throws. Nothing happens without slots or blocks. The scratch
  /// (index lists, per-device partial sums) is process-wide, kept per device, grown on demand and never freed, so
  /// later calls of the same size allocate nothing. The current device is restored. Throws std::invalid_argument
  /// when nEvents or couplings do not have size(factors) entries, a count or offset is negative, a pass reaches
  /// beyond a topology's events on a device, a device with events has a null factor or coupling array, or a
  /// device is not one of the blocks'; std::runtime_error naming the device when an allocation, copy or launch
  /// fails.
  void computeResonanceGradient(const std::vector<float2*>& factors, const std::vector<int>& nEvents, double* grad,
                                double scale, const std::vector<int>& evOffsets,
                                const std::vector<float2*>& couplings, double d);

  /// Second derivatives in theta of one sample's term of the likelihood, for a pass over nEv[g] events of every
  /// device g < size(nEv) starting at position evOffset[g] of the device's event order (0 everywhere when evOffset
  /// does not have size(nEv) entries). amps[g] is device g's whole amplitude buffer (K complex64 columns, the
  /// layout of the analysis), couplings[g] the K couplings v on device g, weights[g] the pass's per-event weights on
  /// device g (null, or an index beyond the list: every event weighs sampleSign). With I_e = sum_p |S_ep|^2,
  /// S_ep = sum_k v_k A(e, p, k), and the derivatives of every column as the columns compute them with barrier
  /// radius d (term by term for identical particles, linked resonances on their owner's theta entries):
  /// - sampleSign +1 or -1: H (nT x nT, row-major) += d2(sum_e -w_e ln I_e)/dtheta_s dtheta_t and crossHessian
  ///   (2K x nT, row-major) row k += d2(...)/dRe v_k dtheta_t, row K + k += d2(...)/dIm v_k dtheta_t;
  /// - sampleSign 0 (no weights): intensitySum += sum_e I_e (every device, once), intensityGradTheta[t] +=
  ///   -sum_e dI_e/dtheta_t, intensityHessTheta[s nT + t] += sum_e d2I_e/dtheta_s dtheta_t, intensityCrossSum row k
  ///   += 1/2 sum_e d2I_e/dRe v_k dtheta_t, row K + k += -1/2 sum_e d2I_e/dIm v_k dtheta_t, intensityGradCoupling[k]
  ///   += 1/2 sum_e dI_e/dRe v_k, [K + k] += -1/2 sum_e dI_e/dIm v_k; H and crossHessian are not touched.
  /// Null output pointers are skipped. All outputs are doubles on the current device (the main device) and are
  /// only added to; sums in double. Events with I_e < 1e-30 add nothing. Events are processed in chunks whose
  /// temporaries live in owners (std::runtime_error naming device and bytes when an allocation fails). Every block
  /// is differentiated in the free parameters its line shapes read, whatever their count; a parameter no line shape
  /// reads gets nothing. Nothing happens without slots or blocks. Throws std::invalid_argument when list sizes or
  /// counts do not fit the blocks. The current device is restored.
  void computeUnifiedHessian(const std::vector<int>& nEv, double* H, int nT, const std::vector<int>& evOffset,
                             double sampleSign, const std::vector<const float2*>& couplings,
                             const std::vector<const float2*>& amps, int K, const std::vector<const double*>& weights,
                             double* intensitySum, double* intensityGradTheta, double* intensityHessTheta,
                             double* crossHessian, double* intensityCrossSum, double* intensityGradCoupling,
                             double d);

  /// The relativistic Breit-Wigner BWR(m, m0, g0, L, q, q0, d) and its derivatives in (m0, g0), computed on the
  /// host with derivative numbers in two variables (double throughout; m, q, q0 constants). Writes 12 doubles to
  /// the host array out: Re R, Im R, dRe/dm0, dRe/dg0, dIm/dm0, dIm/dg0, then d2Re/dm0^2, d2Re/dm0dg0,
  /// d2Re/dg0^2, d2Im/dm0^2, d2Im/dm0dg0, d2Im/dg0^2. Arguments are not checked; non-finite results are returned.
  static void testBWRHessian(double m, double m0, double g0, int L, double q, double q0, double d, double* out);

  /// The differentiated resonances: every resonance with slots on parameters its line shape reads, then every
  /// linked resonance with its owner's slots (read as the linked record reads them), built on first use. Throws
  /// std::runtime_error naming the parameters of a resonance with more than kMaxLineShapeParams such slots.
  const std::vector<DerivativeItem>& derivativeItems();

  /// Makes the line-shape derivatives of every derivative item on every device those of the blocks' current
  /// parameters with barrier radius d: the recomputation writes them with the columns it writes, and a block whose
  /// derivatives are not current gets a pass of its own (no column written). Item j's derivatives on device g
  /// (`lineShapeDerivatives`) then follow the layout of LineShapeDerivative::out for its block's topology. The
  /// arrays are allocated on the first call and kept. Throws std::runtime_error when an allocation or launch fails
  /// (the derivatives of the blocks concerned are then not current).
  void ensureLineShapeDerivatives(double d);
  /// Item j's derivatives on device g (valid after ensureLineShapeDerivatives; null for an item whose topology has
  /// no SL combinations or no events on g).
  const thrust::complex<double>* lineShapeDerivatives(std::size_t j, std::size_t g) const;

  /// Number of slots (free resonance parameters).
  std::size_t nFreeResParams() const { return slots_.size(); }
  /// The amplitude columns (first, count) of every block whose line shapes read a free parameter, its own or a
  /// linked resonance's: the columns reComputeAmps may write, one range per block, in block order.
  std::vector<std::pair<int, int>> movingColumns() const;
  /// True when no block is registered.
  bool empty() const { return blocks_.empty(); }
  /// The slots in theta order.
  const std::vector<ParamSlot>& slots() const { return slots_; }
  /// One name per slot, in slot order (resonance name + "_" + parameter name): the names of theta.
  std::vector<std::string> slotNames() const;
  /// Throws std::invalid_argument, the message starting with `where`, unless every block's topology holds device
  /// g and its events offset .. offset + nEv - 1 (the bounds of one pass over a sample on that device).
  void checkPassOnDevice(std::size_t g, int offset, int nEv, const std::string& where) const;
  /// The distinct topologies in order of first registration.
  const std::vector<std::shared_ptr<AmpCasDecay>>& casList() const { return casList_; }
  /// The blocks in order of registration.
  const std::vector<ResBlock>& blocks() const { return blocks_; }
  /// Host copies of block b's records, initial parameters and channels.
  const std::vector<DeviceResonance>& blockResonances(int b) const { return blockResonances_.at(b); }
  const std::vector<double>& blockParams(int b) const { return blockParams_.at(b); }
  const std::vector<double>& blockChannels(int b) const { return blockChannels_.at(b); }
  /// Resonances (block, res) that take their parameters from another (block, res).
  const std::map<std::pair<int, int>, std::pair<int, int>>& linkedResonances() const { return linkedResonances_; }

 private:
  /// Records the link dest -> src after checking that both resonances have the same model and parameter count.
  void link(std::pair<int, int> dest, std::pair<int, int> src, const std::vector<Resonance>& resonances, int k);

  std::vector<std::shared_ptr<AmpCasDecay>> casList_;
  std::vector<ResBlock> blocks_;
  std::vector<ParamSlot> slots_;
  std::vector<std::vector<DeviceResonance>> blockResonances_;
  std::vector<std::vector<double>> blockParams_;
  std::vector<std::vector<double>> blockChannels_;
  std::map<std::pair<int, int>, std::pair<int, int>> linkedResonances_;
  std::map<std::string, std::pair<int, int>> resonanceFirstUse_;
  std::map<std::tuple<std::string, std::string, std::string>, std::pair<int, int>> chainOwner_;
  std::map<std::pair<std::string, std::string>, std::pair<int, int>> chainFirstUse_;  ///< (chain, name) -> first use
  std::vector<std::vector<std::string>> blockNames_;  ///< resonance names per block, for messages

  /// Device arrays of the recomputation, made on its first call and kept: per device the theta copy, per block
  /// and device the slot lists (resIndex, paramIndex, thetaIndex: 3 x slotCount ints), per device the
  /// ampOffsets row followed by the evOffsets row (with its host copy, to re-upload only on change).
  struct RecomputeCache {
    std::size_t nSlots = 0;
    std::vector<double*> theta;
    std::vector<std::vector<int*>> slotLists;
    std::vector<int> slotCount;
    std::vector<int*> offsets;
    std::vector<std::vector<int>> offsetsHost;
    /// Per block: the slots its columns depend on (its own and those of the owners of its linked resonances).
    std::vector<std::vector<int>> blockSlots;
    /// The theta whose columns the buffers `appliedAmps` hold; empty when unknown (before the first call and after
    /// a call that failed part-way).
    std::vector<double> applied;
    std::vector<float2*> appliedAmps;
    std::vector<double> thetaHost;  ///< scratch for the copy of theta
  };
  /// Per block, whether reComputeAmps must write its columns into `amps` for `theta` (host copy): it depends on a
  /// slot and the buffers hold the columns of another theta, or of one not known.
  std::vector<bool> staleBlocks(const std::vector<double>& theta, const std::vector<float2*>& amps) const;
  /// The recomputation's set-up: theta on every device and in the blocks' parameters (linked resonances copied), the
  /// offset rows of every device uploaded; returns staleBlocks for theta. The buffers then hold columns of no known
  /// theta, and the stale blocks' derivatives are not current.
  std::vector<bool> writeParameters(const std::vector<float2*>& amps, const double* theta,
                                    const std::vector<std::vector<int>>& evOffsets,
                                    const std::vector<std::vector<int>>& ampOffsets);
  /// Uploads device g's ampOffsets row followed by its evOffsets row unless the device already holds them (new rows
  /// leave no column known to be in place).
  void uploadOffsetRows(std::size_t g, const std::vector<int>& evOffsets, const std::vector<int>& ampOffsets);
  /// Makes the cache fit nDevices devices and the current slots and blocks.
  void prepareRecompute(std::size_t nDevices);
  /// Frees every array of the cache (each with its device current).
  void releaseRecompute();
  RecomputeCache recompute_;
  /// What computeUnifiedHessian keeps between calls (made on its first call).
  std::unique_ptr<ThetaHessianCache> thetaHessianCache_;

  /// The derivative items and their arrays: per device one array of every item's derivatives (item j from
  /// base[g][j] on), per block and device the block's records (one per item of the block), and per block whether its
  /// derivatives are those of its current parameters at barrier radius d.
  struct DerivativeCache {
    bool built = false;
    std::size_t nBlocks = 0;
    std::size_t nSlots = 0;
    std::vector<DerivativeItem> items;
    std::vector<DeviceBuffer<thrust::complex<double>>> values;
    std::vector<std::vector<long long>> base;
    std::vector<std::vector<DeviceBuffer<LineShapeDerivative>>> records;
    std::vector<int> blockItems;  ///< per block: its items' count
    std::vector<int> blockVars;   ///< per block: the largest variable count of its items
    std::vector<bool> current;
    double d = 0.0;
  };
  /// Builds the items (when the blocks or slots changed) and, for nDevices devices, their arrays; no block's
  /// derivatives are current when d is not the barrier radius they were formed with.
  void prepareDerivatives(std::size_t nDevices, double d);
  /// Block b's column-pass share on device g: its arrays, its derivative records when it has items and
  /// `derivatives`, and whether the pass writes its columns.
  ColumnBlock columnBlock(std::size_t b, std::size_t g, bool writeColumns, bool derivatives) const;
  DerivativeCache derivatives_;
};

/// Thread i < n: r = resIndex[i]; when r < nRes, params[res[r].paramOffset + paramIndex[i]] = theta[thetaIndex[i]].
__global__ void updateResonanceParamsKernel(double* params, const DeviceResonance* res, int nRes, const double* theta,
                                            const int* resIndex, const int* paramIndex, const int* thetaIndex, int n);

/// Thread i < n: out[i] = sum over c in [cBegin, cEnd) of slAmps[c n + i] v[c], in double, stored as complex64.
/// The fourth argument is not used.
__global__ void computeEffectiveCouplingKernel(float2* out, const thrust::complex<double>* slAmps, const float2* v,
                                               int unused, long long n, int cBegin, int cEnd);

}  // namespace ornex
