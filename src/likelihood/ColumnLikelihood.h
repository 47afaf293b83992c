#pragma once
// The likelihood with free line shapes in one pass over the rows (host build): each event's stale amplitude columns
// are written, its totals, factors and share of the coupling gradient formed from the rows in hand, and its share of
// the theta gradient from the line shapes' derivative numbers and the spin-orbit amplitudes it has just read. Apart,
// these steps are the recomputation (AmpCalc::reComputeAmps), the event pass (queueFactorNLL, queueIntensitySums)
// and the resonance gradient (AmpCalc::computeResonanceGradient), which read the rows and the spin-orbit amplitudes
// twice and write and read the factors and line-shape derivatives in between; the CUDA build keeps them apart.
//
// A chunk of events is taken in sub-ranges (columnLikelihoodSubEvents): the columns of the sub-range, then its event
// sums (the chunk form's arithmetic, chunkEventSums), then its theta gradient, so that the rows and spin-orbit
// amplitudes are read from memory once and from the cache after that.

#include <algorithm>
#include <complex>
#include <cstddef>
#include <vector>

#include "Backend.h"
#include "DeviceBuffer.h"
#include "amplitudes/AmpCalc.h"
#include "amplitudes/ResonanceColumns.h"
#include "likelihood/LikelihoodKernels.h"

namespace ornex {

/// Fewest and most events of one sub-range of a chunk, and the bytes of rows, factors and derivative records that a
/// sub-range keeps in the cache. Long sub-ranges measure faster (each step's loop over the events runs longer before
/// the next step takes over), so a sub-range is as long as those bytes allow.
constexpr int kColumnLikelihoodMinSubEvents = 32;
constexpr int kColumnLikelihoodMaxSubEvents = 256;
constexpr long long kColumnLikelihoodSubRangeBytes = 256 * 1024;

/// The events of a sub-range for events of P x A amplitudes and records of derivativeEntries complex entries: as
/// many as kColumnLikelihoodSubRangeBytes hold, within the bounds above, a multiple of four.
int columnLikelihoodSubEvents(int P, int A, int derivativeEntries);

/// One differentiated resonance of the pass (AmpCalc::derivativeItems): its block's arrays, the record `res`, its
/// nVars variables paramIndex[k] and the theta slots slot[k] they land on.
struct ColumnLikelihoodItem {
  ColumnBlock block;
  int res;
  int nVars;
  int paramIndex[kMaxLineShapeParams];
  int slot[kMaxLineShapeParams];
  /// Whether the pass writes the block's stale columns from this item's evaluation (the block is then not among the
  /// launch's stale blocks): the value parts of its derivative numbers are the line-shape products.
  int writesColumns;
  /// The position of the item's derivatives in an event's record: nGroups x nTerms x nVars complex entries, then
  /// nGroups x nTerms for the line-shape products of a sloped item.
  int derivativeOffset;
};

/// One launch: a sample's E events (from event `first` of the topologies' nEv on the device) whose rows start at
/// `rows` (E x P x A complex64), their weights w (null: 1) and what they sum; the stale blocks whose columns the pass
/// writes; the items whose derivatives it contracts into nSlots theta sums; the per-chunk scratch.
struct ColumnLikelihoodArgs {
  float2* rows;
  int first;
  int E;
  int nEv;
  int P;
  int A;
  const double* w;
  EventSum term;
  const float2* v;
  const ColumnBlock* stale;
  int nStale;
  const ColumnLikelihoodItem* items;
  int nItems;
  int derivativeEntries;  ///< complex entries of an event's record of the items' derivatives
  int subEvents;          ///< events of a sub-range
  int nSlots;
  double d;
  // Per chunk, each at a cacheLineStride of its own:
  double* partialValue;  ///< its event sum (one entry per chunk)
  double2* partialGrad;  ///< A sums of conj(X) F
  double* partialTheta;  ///< nSlots sums of Re(dP X)
  double2* subGrad;      ///< the A sums of one sub-range
  float2* factors;       ///< the factors of one sub-range (subEvents x P)
  float2* totals;        ///< one event's P totals
  thrust::complex<double>* derivatives;  ///< the items' derivatives of a sub-range (subEvents records)
};

/// What one sample's passes sum over every device: the event sum (-sum w ln I_e, or sum I_e), the coupling
/// gradient's sums sum_e,p conj(X_a) F (A entries; the derivative of the event sum by conj(v_a) is minus these for
/// the logarithms, and these are the derivative of sum I_e for the intensities) and the theta sums
/// sum_e Re(dP X) of the resonance gradient (nSlots entries; the derivative of the event sum by theta_k is -2
/// times the k-th for the logarithms, 2 times it for the intensities).
struct ColumnLikelihoodSums {
  double value = 0.0;
  std::vector<std::complex<double>> grad;
  std::vector<double> theta;
};

/// One sample of the pass: its index in the analysis's sample rows, what it sums and its weights per device (empty
/// or null entries: unit weights).
struct ColumnLikelihoodSample {
  std::size_t index;
  EventSum term;
  std::vector<const double*> weights;
};

/// Device arrays the pass keeps between calls, per device: the stale blocks and items with their host copies
/// (uploaded when they change), the chunks' scratch and the finished sums. Nothing is allocated once a device has
/// seen its shapes.
struct ColumnLikelihoodWorkspace {
  struct Device {
    DeviceBuffer<ColumnBlock> stale;
    DeviceBuffer<ColumnLikelihoodItem> items;
    std::vector<unsigned char> staleHost, itemsHost;
    DeviceBuffer<double> partialValue, partialTheta, sums;
    DeviceBuffer<double2> partialGrad, subGrad;
    DeviceBuffer<float2> factors, totals;
    DeviceBuffer<thrust::complex<double>> derivatives;
  };
  std::vector<Device> devices;
  std::vector<double> sumsHost;
  /// Events of a sub-range; 0: columnLikelihoodSubEvents. Tests set a few to take chunks through several.
  int subEvents = 0;
};

/// Whether the pass can take the likelihood of `calc`'s blocks: every device's topologies hold the same events,
/// which the samples cover from their first to the last (eventCounts[g][s] events of sample s from
/// evOffsets[g][s] on, the samples one after another), and the samples are the rows of the device's whole buffer.
bool columnLikelihoodCovers(const AmpCalc& calc, const std::vector<std::vector<int>>& eventCounts,
                            const std::vector<std::vector<int>>& evOffsets,
                            const std::vector<ColumnLikelihoodSample>& samples);

/// Whether getNLL with free line shapes takes the one-pass likelihood where the build has it (the host build): on by
/// default. Tests turn it off to compare it with the separate passes, which the CUDA build runs.
void setColumnLikelihoodEnabled(bool enabled);
bool columnLikelihoodEnabled();

/// Whether the pass forms the line-shape derivatives of a block whose factors are Breit-Wigners and barrier factors
/// from their slopes (numbers of the parameters alone, formed once per chunk, with each event's factors in double;
/// the default) instead of in derivative numbers throughout, which serve every other block. Tests compare the two.
void setSlopedFactorsEnabled(bool enabled);
bool slopedFactorsEnabled();

#if !defined(ORNEX_CUDA_BUILD)
/// Runs the plan of calc.planColumns (the stale columns of every device) together with the likelihood's passes of
/// `samples` over every device g: amps[g] the device's buffer (A columns, P polarizations, sample s's rows from
/// ampOffsets[g][s] on), couplings[g] its A complex64 couplings, d the barrier radius. Marks the columns written
/// (calc.columnsWritten) and returns each sample's sums over the devices (in device order, each device's chunks in
/// order). Throws std::runtime_error naming the device when an allocation, copy or launch fails (the columns are then
/// of no known theta, so the next recomputation writes them again). Host build only.
std::vector<ColumnLikelihoodSums> columnLikelihoodPasses(ColumnLikelihoodWorkspace& ws, AmpCalc& calc,
                                                         const ColumnPlan& plan, const std::vector<float2*>& amps,
                                                         const std::vector<std::vector<int>>& eventCounts,
                                                         const std::vector<std::vector<int>>& evOffsets,
                                                         const std::vector<std::vector<int>>& ampOffsets,
                                                         const std::vector<const float2*>& couplings,
                                                         const std::vector<ColumnLikelihoodSample>& samples, int P,
                                                         int A, double d);

/// The chunk kernel: block b (one thread) takes events [b E / gridDim.x, (b + 1) E / gridDim.x) of the launch's
/// sample in sub-ranges, writes their stale columns, and sums into its partial sums (N >= every item's nVars).
template <int N>
__global__ void columnLikelihoodChunkKernel(ColumnLikelihoodArgs a);

/// Sums the chunks' partial sums in chunk order into out: [value, Re g_0, Im g_0, ..., theta_0, ...].
__global__ void columnLikelihoodFinishKernel(const double* partialValue, const double2* partialGrad,
                                             const double* partialTheta, int chunks, int A, int nSlots, double* out);
#endif

}  // namespace ornex
