#pragma once
// Kernels of the second derivatives in the free resonance parameters theta (AmpCalc::computeUnifiedHessian). The
// events of one pass are processed in chunks: for a chunk, computeSfromAmpsKernel forms the total amplitudes and
// intensities from the stored columns, hessianStageKernel evaluates, per resonance block, the derivatives of the
// block's columns in the block's variables with second-order derivative numbers (term by term for identical
// particles), and hessianCombineKernel contracts them, for every event, into the theta-theta, coupling-theta and
// intensity sums. All chunk arrays are double (complex double), one thread per event of the chunk; the outputs are
// summed with atomic double additions. The host build runs the same per-event work in its chunk form
// (thetaHessianChunkKernel): one CPU thread per range of events, a few events at a time through all three steps.
//
// Variables. Every block with free parameters that its line shapes read owns nVars consecutive entries of the
// chunk's variable list (the block's first variable `firstVar`), one per free parameter (its own slot, or its link
// source's slot for a linked resonance) that the line shape of the block's resonance reads (`lineShapeReadsParam`),
// resonance by resonance in slot order. Chunk layouts, i the event of the chunk, a < nA a variable of the list,
// p < nPol:
//   S[i nPol + p], I[i]                      total amplitude S_ip and intensity I_i = sum_p |S_ip|^2;
//   dS[(i nA + a) nPol + p]                  dS_ip/dx_a;
//   d1[i nA + a]                             -(dI_i/dx_a) / I_i;
//   Q[i qStride + qOffset + a' n + b']       sum_p Re(conj(S_ip) d2S_ip/dx_a dx_b) for the block's own variables
//                                            a', b' < n = its nVars (zero across blocks);
//   W[i wStride + wOffset + c n + a']        sum_t dP_ct/dx_a sum_p a_t(c, e, p) conj(S_ip), c < the block's nSL:
//                                            so that sum_p dA(e, p, ampOffset + c)/dx_a conj(S_ip) = W.
// Entries of events with I_i < 1e-30 are neither written nor read.

#include "amplitudes/ResonanceColumns.h"
#include "Backend.h"
#include "likelihood/ResonanceGradient.h"
#include "physics/LineShapes.h"
#include "physics/PhysicsRecords.h"

namespace ornex {

/// Intensities below this threshold: the event adds nothing to any output.
constexpr double kThetaHessianMinIntensity = 1e-30;

/// The chunk arrays (layouts above) of one device; nEv events of the chunk, nA variables.
struct ThetaChunk {
  thrust::complex<double>* S;
  double* I;
  thrust::complex<double>* dS;
  double* d1;
  double* Q;
  thrust::complex<double>* W;
  int nEv;
  int nA;
  int nPol;
  int qStride;
  int wStride;
};

/// The derivative numbers of hessianStageKernel: two variables with second derivatives.
using ThetaStageNumber = Var<double, 2, true>;

/// Passes of hessianStageKernel over a block of n variables: one for n = 1, one per pair x < y otherwise.
__host__ __device__ inline int stagePassCount(int n) { return n == 1 ? 1 : n * (n - 1) / 2; }

/// The most variables of a block whose stage takes its derivatives from the factors' slopes (StageSlopes).
constexpr int kStageSlopeVars = 4;

/// How the factor F = B / Z of one vertex and SL combination of a stage moves with the block's variables x_j, in
/// numbers of the parameters alone (see FactorKind): d ln B/dx_j = beta_j, d2 ln B/dx_j dx_k = lnBeta_jk, dD/dx_j =
/// delta_j, d2D = deltaHess, dW/dx_j = W gamma_j, d2W = W gammaHess. With z_j = (dZ/dx_j) / Z and z_jk = (d2Z/dx_j
/// dx_k) / Z, the factor's logarithmic derivatives are d ln F = beta - z and d2 ln F = lnBeta - z_jk + z_j z_k, so a
/// product of factors P has dP = P G and d2P = P (H + G G^T) with G and H the sums of its factors' first and second
/// logarithmic derivatives. q0 is the vertex's nominal momentum in double (that of the columns), L the combination's
/// orbital angular momentum at the vertex, res the resonance on its mother (-1 at the top vertex).
struct StageFactorSlopes {
  FactorKind kind;
  int L;
  int res;
  double q0;
  double beta[kStageSlopeVars];
  double lnBeta[kStageSlopeVars][kStageSlopeVars];
  double delta[kStageSlopeVars];
  double deltaHess[kStageSlopeVars][kStageSlopeVars];
  double gamma[kStageSlopeVars];
  double gammaHess[kStageSlopeVars][kStageSlopeVars];
};

/// A stage's slopes: every vertex factor of every SL combination (factors[c nNodes + k]), and whether they serve
/// (`usable`: at most kStageSlopeVars variables, and every factor has slopes, which a Flatte factor, a width of 0 or
/// numbers that are not finite deny; the derivative numbers then serve the stage).
struct StageSlopes {
  int usable;
  const StageFactorSlopes* factors;
};

/// What hessianStageKernel reads of one block on one device: its topology's vertex kinematics (nTerms x nEvTot x
/// nNodes entries, `kinematicsIndex`, term 0 the topology) and event count, vertices, SL combinations and SL
/// amplitudes (nTerms blocks of nSL x nEvTot x nPol), its nRes resonance records with their flat parameter and channel arrays, the couplings (complex64, all columns), the
/// block's first column, its nVars variables as (record, parameter index) pairs in varParams (2 nVars ints), and
/// where its entries sit in the chunk arrays. evFirst is the position of the chunk's first event in the device's
/// event order.
struct ThetaStageBlock {
  const VertexMassBreakup* kinematics;
  int nEvTot;
  int nTerms;
  const DecayNode* nodes;
  int nNodes;
  const SL* slCombs;
  int nSL;
  const thrust::complex<double>* slAmps;
  const DeviceResonance* res;
  int nRes;
  const double* params;
  const double* channels;
  const float2* couplings;
  int ampOffset;
  const int* varParams;
  int nVars;
  int firstVar;
  int qOffset;
  int wOffset;
  int evFirst;
  double d;
  /// The nominal break-up momentum of every vertex in every pass (stagePassCount(nVars) x nNodes, pass-major; 0
  /// where the vertex forms no factor), from stageNominalMomentaKernel: they depend on the parameters alone.
  const ThetaStageNumber* nominal;
  /// The stage's slopes (stageSlopesKernel), or null: the derivative numbers serve the stage.
  const StageSlopes* slopes;
};

/// One entry of the chunk's variable list: its theta index (-1: none), and its block's first column, SL
/// combination count, variable count, its position among the block's variables and the block's Q and W offsets.
struct ThetaVariable {
  int theta;
  int ampOffset;
  int nSL;
  int nLocal;
  int local;
  int qOffset;
  int wOffset;
};

/// The outputs of hessianCombineKernel (nT theta entries, K couplings; null pointers are skipped). sampleSign
/// +1/-1: H (nT x nT) and cross (2K x nT) receive the second derivatives of -w_i ln I_i (w_i = weights[i] or
/// sampleSign); sampleSign 0: sum += I_i, gradTheta[t] += -dI_i/dtheta_t, hessSum[s nT + t] += d2I_i/dtheta_s
/// dtheta_t, crossSum row k += 1/2 d2I_i/dRe v_k dtheta_t, row K + k += -1/2 d2I_i/dIm v_k dtheta_t, gradCoupling[k]
/// += 1/2 dI_i/dRe v_k, [K + k] += -1/2 dI_i/dIm v_k. All row-major doubles.
struct ThetaOutputs {
  double* H;
  double* hessSum;
  double* gradTheta;
  double* sum;
  double* cross;
  double* crossSum;
  double* gradCoupling;
};

/// The outputs of ThetaOutputs in a fixed order (H, hessSum, gradTheta, sum, cross, crossSum, gradCoupling).
constexpr int kThetaOutputCount = 7;
/// Entries of output `index` (thetaOutput order) for nT theta entries and K couplings.
__host__ __device__ inline int thetaOutputSize(int index, int nT, int K) {
  switch (index) {
    case 0:
    case 1: return nT * nT;
    case 2: return nT;
    case 3: return 1;
    case 4:
    case 5: return 2 * K * nT;
    default: return 2 * K;
  }
}
__host__ __device__ inline double* thetaOutput(const ThetaOutputs& o, int index) {
  switch (index) {
    case 0: return o.H;
    case 1: return o.hessSum;
    case 2: return o.gradTheta;
    case 3: return o.sum;
    case 4: return o.cross;
    case 5: return o.crossSum;
    default: return o.gradCoupling;
  }
}

/// Per-event contributions of one chunk to the outputs, summed over the events afterwards
/// (reduceThetaContributionsKernel) instead of added atomically per event: slot s of row r is
/// values[s slotStride + r rowStride], and chunk event i adds to row i / eventsPerRow; entry j of output o
/// (thetaOutput order) is slot offset[o] + j, for the size[o] entries of an output the pass forms (offset -1 for the
/// others). nSlots slots in all, nEv rows; the values are zeroed before the chunk. On a GPU every event has its own
/// row and a slot's rows are adjacent (eventsPerRow 1, slotStride nEv, rowStride 1: neighbouring threads store to
/// neighbouring addresses). The host build gives each block of the combining launch one row of adjacent slots
/// (eventsPerRow = its block size, slotStride 1, rowStride nSlots rounded up to a cache line): a plain launch runs a
/// block's threads one after another on one CPU thread, so they add to their row in turn, the rows stay few, and no
/// two blocks share a cache line.
struct ThetaContributions {
  double* values;
  int nEv;
  int nSlots;
  int offset[kThetaOutputCount];
  int size[kThetaOutputCount];
  int eventsPerRow;
  long long slotStride;
  long long rowStride;
  __host__ __device__ double& at(int slot, long long row) const {
    return values[slot * slotStride + row * rowStride];
  }
  /// The row of chunk event i: worked out once per event, not per entry (an integer division).
  __host__ __device__ long long rowOf(int i) const { return i / eventsPerRow; }
  __device__ void add(int o, int j, long long row, double v) const { at(offset[o] + j, row) += v; }
};

/// The contribution layout of the outputs `out` forms for nT theta entries and K couplings.
inline ThetaContributions thetaContributionLayout(const ThetaOutputs& out, int nT, int K) {
  ThetaContributions c{};
  c.eventsPerRow = 1;
  for (int o = 0; o < kThetaOutputCount; ++o) {
    c.size[o] = thetaOutputSize(o, nT, K);
    c.offset[o] = thetaOutput(out, o) && c.size[o] > 0 ? c.nSlots : -1;
    if (c.offset[o] >= 0) c.nSlots += c.size[o];
  }
  return c;
}

/// Threads per block of hessianCombineKernel's launch: in the host build one row of contributions per block.
constexpr int kThetaCombineThreads = 256;

/// Shapes the rows of `c` for a chunk of `events` events as ThetaContributions describes (one row per event on a GPU,
/// one per block of kThetaCombineThreads in the host build) and returns the doubles they span.
inline std::size_t shapeContributionRows(ThetaContributions& c, int events) {
  c.eventsPerRow = kPreferPlainReductions ? kThetaCombineThreads : 1;
  c.nEv = (events + c.eventsPerRow - 1) / c.eventsPerRow;
  c.slotStride = kPreferPlainReductions ? 1 : c.nEv;
  c.rowStride = kPreferPlainReductions ? (c.nSlots + 7) / 8 * 8 : 1;
  return static_cast<std::size_t>(c.nEv) * static_cast<std::size_t>(kPreferPlainReductions ? c.rowStride : c.nSlots);
}

/// Block (x, y): slot firstSlot + y of chunk events 256 x .. 256 x + 255 summed into its output entry of `out` (one
/// atomic addition per block, blockSumAtomicAdd). Launch with ceil(nEv/256) x (slots from firstSlot, at most 65535)
/// blocks of 256 threads.
__global__ void reduceThetaContributionsKernel(ThetaContributions c, ThetaOutputs out, int firstSlot);

/// The plain form of reduceThetaContributionsKernel, for the host build: block (x, y) (one thread) sums slot
/// firstSlot + y over the x-th of gridDim.x contiguous ranges of the chunk's events in order and adds the sum to its
/// output entry with one atomic addition. Launch with (ranges, slots from firstSlot, at most 65535) blocks of one
/// thread.
__global__ void reduceThetaContributionsRangesKernel(ThetaContributions c, ThetaOutputs out, int firstSlot);

/// Ranges per slot of reduceThetaContributionsRangesKernel.
constexpr int kThetaReductionRanges = 16;

#if !defined(ORNEX_CUDA_BUILD)

/// Whether the host build's line-shape Hessian takes the chunk form (thetaHessianChunkKernel; the default) or the
/// CUDA build's separate kernels, which the tests compare it with.
bool thetaHessianChunkFormEnabled();
void setThetaHessianChunkFormEnabled(bool enabled);

/// Events of one sub-range of thetaHessianChunkKernel.
constexpr int kThetaSubEvents = 32;

/// Entries between two chunks' scratch arrays (cacheLineStride of each array's kThetaSubEvents events) and
/// contribution rows.
struct ThetaChunkStrides {
  long long S, I, dS, d1, Q, W, row, cross;
};

/// Doubles of one chunk's crossSums in thetaHessianChunkKernel for K columns and nA variables: two halves of 2K per
/// vector, one vector per variable, one for the totals and one for the couplings.
inline long long chunkCrossSumsDoubles(int K, int nA) { return 4LL * K * (nA + 2); }

/// One sample's pass on one device in the chunk form (thetaHessianChunkKernel): nEv events, amps (K columns) and
/// weights (or null) at its first event; stages (nStages ThetaStageBlocks, evFirst at the pass's first event in the
/// device's event order); scratch: chunk 0's sub-range arrays (ThetaChunk layouts for kThetaSubEvents events, nEv
/// unused), chunk b's at b times `strides`; rows: chunk 0's contribution row (the layout of `out`, one row for all
/// of a chunk's events), chunk b's at b strides.row; crossSums: chunk 0's sums of the amplitude rows' products with
/// the totals and their derivatives and the couplings in the layout of its totals' sums (chunkCrossSumsDoubles),
/// chunk b's at b strides.cross. The other fields are hessianCombineKernel's.
struct ThetaChunkArgs {
  ThetaChunk scratch;
  ThetaChunkStrides strides;
  ThetaContributions rows;
  double* crossSums;
  const ThetaStageBlock* stages;
  int nStages;
  const ThetaVariable* vars;
  const float2* amps;
  const float2* couplings;
  int K;
  const double* weights;
  double sampleSign;
  ThetaOutputs out;
  int nT;
  int nEv;
};

/// The host build's form of one sample's pass: block b (one thread) of the launch takes the b-th of gridDim.x
/// contiguous ranges of the nEv events, kThetaSubEvents at a time, and runs computeSfromAmpsKernel's,
/// hessianStageKernel's (every stage) and hessianCombineKernel's work on each sub-range in turn, the sub-range's
/// chunk arrays in its own scratch (still in the cache when the next kernel's work reads them), adding every event's
/// contributions to its own row (zeroed first). reduceThetaContributionsRangesKernel then sums the rows (one per
/// chunk) into the outputs. Launch with (chunks) blocks of one thread.
__global__ void thetaHessianChunkKernel(ThetaChunkArgs a);

#endif

/// Thread i < nEv: S[i nPol + p] = sum_{k<K} v_k A(i, p, k) in complex double (complex64 widened, k ascending) and
/// I[i] = sum_p |S|^2, A(i, p, k) = amps[(i nPol + p) K + k] (amps at the chunk's first event). Launch with
/// ceil(nEv/256) blocks of 256 threads.
__global__ void computeSfromAmpsKernel(thrust::complex<double>* S, double* I, const float2* amps,
                                       const float2* couplings, int nEv, int nPol, int K);

/// Thread i < chunk.nEv with I_i >= kThetaHessianMinIntensity: contracts the chunk's entries of event i into `out`
/// (see ThetaOutputs) over the nA variables `vars`: with I_ab = 2 sum_p Re(dS_a conj dS_b) + 2 Q_ab (same block),
/// R_k + i J_k = sum_p A(i, p, k) conj(S_ip) and U_ka + i V_ka = sum_p A(i, p, k) conj(dS_a) + W(k, a) (columns of
/// a's block), every ordered pair of variables with theta indices (s, t) adds w (d1_a d1_b - I_ab / I_i) to H[s nT +
/// t] (or I_ab to hessSum), every column k and variable a adds -2w/I (U_ka + d1_a R_k) to cross[k nT + t] and 2w/I
/// (V_ka + d1_a J_k) to cross[(K + k) nT + t] (or U_ka, V_ka to crossSum). Sums over variables sharing a theta
/// entry (linked resonances) are the chain rule. amps at the chunk's first event (K complex64 columns), weights
/// (or null) at the chunk's first event. The sums go to the event's slots of `c` (the layout of `out`), which
/// reduceThetaContributionsKernel then adds into `out`. Launch with ceil(nEv/256) blocks of 256 threads.
__global__ void hessianCombineKernel(ThetaChunk chunk, const ThetaVariable* vars, const float2* amps, int K,
                                     const double* weights, double sampleSign, ThetaOutputs out, int nT,
                                     ThetaContributions c);

/// Thread j < stagePassCount(b.nVars) x b.nNodes: nominal[j] = the nominal break-up momentum of vertex j % nNodes in
/// pass j / nNodes of hessianStageKernel (its variables seeded as that pass seeds them), or 0 where the vertex forms
/// no factor. b.nominal is not read. Launch with ceil(count/256) blocks of 256 threads.
__global__ void stageNominalMomentaKernel(ThetaStageBlock b, ThetaStageNumber* nominal);

/// One thread: the slopes of block b (b.nominal and b.slopes are not read) into *slopes, whose `factors` point at
/// room for b.nSL x b.nNodes entries. Launch with one block of one thread.
__global__ void stageSlopesKernel(ThetaStageBlock b, StageSlopes* slopes, StageFactorSlopes* factors);

/// Whether the stages take their derivatives from the factors' slopes where they serve (the default) or from the
/// derivative numbers throughout, which the tests compare them with.
bool thetaHessianSlopesEnabled();
void setThetaHessianSlopesEnabled(bool enabled);

/// Thread i < chunk.nEv with I_i >= kThetaHessianMinIntensity: event e = b.evFirst + i of the device's event order
/// (vertex kinematics and SL amplitudes read at e). The block's n = b.nVars variables are parameters of its records:
/// variable a is parameter b.varParams[2a + 1] of record b.varParams[2a] (a parameter its line shape reads), wherever
/// it enters a vertex factor, the nominal masses included, so cross derivatives between the block's resonances are
/// kept. The derivatives are taken in passes over pairs of variables (x, y), x < y (one pass (0, -) for n = 1), each
/// with derivative numbers of two variables (Var<double, 2, true>): a pass gives the mixed entry of Q for (x, y) and,
/// for the variables it owns (x and y in pass (0, 1), y in pass (0, y) for y >= 2), their dS, d1, W and diagonal Q
/// entries, so every entry is written exactly once and the thread's derivative numbers do not grow with n. For every
/// SL combination c and term t the line-shape product P_ct (`forEachVertexFactor`, barrier radius b.d) is contracted
/// into the chunk's entries of the block (layouts above), with the couplings v_{ampOffset + c} widened from
/// complex64. The vertices' nominal break-up momenta come from b.nominal. Where b.slopes serve, one pass over all
/// the block's variables takes the products' derivatives from the slopes instead (the same entries). Launch with
/// ceil(nEv/256) blocks of 256 threads.
__global__ void hessianStageKernel(ThetaChunk chunk, ThetaStageBlock b);

}  // namespace ornex
