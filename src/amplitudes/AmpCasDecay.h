#pragma once
// One decay topology: a cascade of two-body vertices with a fixed assignment of particle names to the mother and
// daughters of every vertex, the spin-orbit combinations it allows, and per device the uploaded event momenta and
// the spin-orbit amplitudes of its events.

#include <array>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "amplitudes/ResonanceColumns.h"
#include "physics/Amp2BD.h"
#include "Backend.h"
#include "DeviceBuffer.h"
#include "physics/PhysicsRecords.h"
#include "physics/Resonance.h"

namespace ornex {

/// Per-event momenta of one sample or of several samples merged: particle name -> one four-vector per event,
/// all vectors of equal length.
using MomentaMap = std::map<std::string, std::vector<LorentzVector>>;

/// Number of events of a momenta map: the length of its first entry in map order, 0 for an empty map.
std::size_t eventCount(const MomentaMap& map);

/// The device momenta of every device as `AmpCasDecay::convertToDeviceMomenta` uploads them: per device ordinal an
/// event array (nEvents x nParticles four-vectors, event-major) and the DeviceMomenta record that points to it, both
/// owned and freed on their device when the set is destroyed, cleared or assigned. Move-only.
class DeviceMomentaSet {
 public:
  DeviceMomentaSet() = default;
  DeviceMomentaSet(DeviceMomentaSet&&) = default;
  DeviceMomentaSet& operator=(DeviceMomentaSet&&) = default;

  /// The device address of device g's record, as kernels take it.
  DeviceMomenta* operator[](std::size_t g) const { return addresses_.at(g); }
  /// The records' device addresses by device ordinal.
  const std::vector<DeviceMomenta*>& records() const { return addresses_; }
  /// Number of devices.
  std::size_t size() const { return addresses_.size(); }
  /// Takes ownership of the next device's event array and record.
  void append(DeviceBuffer<LorentzVector>&& events, DeviceBuffer<DeviceMomenta>&& record) {
    addresses_.push_back(record.get());
    events_.push_back(std::move(events));
    records_.push_back(std::move(record));
  }
  /// Frees every array and record on its device; the set becomes empty.
  void clear() {
    addresses_.clear();
    records_.clear();
    events_.clear();
  }

 private:
  std::vector<DeviceBuffer<LorentzVector>> events_;
  std::vector<DeviceBuffer<DeviceMomenta>> records_;
  std::vector<DeviceMomenta*> addresses_;
};

/// A decay topology. Holds the host description (vertices, particle records, counters); it lives in a shared
/// pointer and is neither copied nor moved.
class AmpCasDecay {
 public:
  /// One vertex with the names of its mother and daughters.
  struct DecayNodeHost {
    Amp2BD vertex;
    std::string mother;
    std::string daughter1;
    std::string daughter2;

    DecayNodeHost(const Amp2BD& v, const std::string& m, const std::string& d1, const std::string& d2)
        : vertex(v), mother(m), daughter1(d1), daughter2(d2) {}
  };

  /// Spin (2J+1), parity and mass of one particle of the topology; mass -1.0 when not given.
  struct ParticleInfo {
    int J = 1;
    int P = 1;
    double mass = -1.0;
  };

  /// Registers every configured particle (name -> {J, P, mass}); a later duplicate name overwrites the record
  /// and is listed again in the name list.
  explicit AmpCasDecay(const std::vector<Particle>& particles);

  AmpCasDecay(const AmpCasDecay&) = delete;
  AmpCasDecay& operator=(const AmpCasDecay&) = delete;
  /// Frees, device by device, the SL amplitudes, the device momenta of every term and their address tables, the
  /// vertex and SL-combination arrays and the polarization-map copies.
  ~AmpCasDecay() = default;

  /// Appends a vertex mother -> daughter1 + daughter2; registers the three names with the vertex's spins and
  /// parities (mass -1.0) unless already known; multiplies the SL-combination count by the vertex's SL count.
  void addDecay(const Amp2BD& vertex, const std::string& mother, const std::string& daughter1,
                const std::string& daughter2);

  /// Inserts {J, P, mass} under `name` when the name is not yet known; otherwise nothing.
  void addParticleIfNotExists(const std::string& name, int J, int P, double mass);

  /// The SL combinations: one SL per vertex in vertex order, the first vertex varying slowest and the last
  /// fastest. A vertex without couplings gives none; no vertices give the one empty combination.
  std::vector<std::vector<SL>> getSLCombinations() const;

  /// Stores the map polarization configuration -> flat helicity index (empty = none).
  void setPolarizationMap(const std::vector<int>& map) { polarizationMap = map; }
  /// Stores the exchanged particle indices for identical particles, and whether they are bosons (+1) or not (-1).
  void setPermutedMappings(const std::vector<std::map<std::string, int>>& mappings, bool bosonic) {
    permutedMappings = mappings;
    permutedBosonic = bosonic;
  }
  /// Stores the number of polarization configurations.
  void setNPolarizations(int n) { nPolarizations = static_cast<std::size_t>(n); }
  /// Stores the product of the multiplicities 2J+1 of all particles.
  void setNPolarizationsTotal(int n) { nPolarizationsTotal = static_cast<std::size_t>(n); }

  /// Uploads the momenta of every device: one event-major array of nEvents x nParticles four-vectors (particle k
  /// of event e at e nParticles + k, k = index[name]; names outside `index` ignored; particles not given are
  /// reconstructed as the sum of their daughters where `nodes` allow, at the positions of the topology's own
  /// particle index once it is built, else zero) and one DeviceMomenta record per device. The caller owns the
  /// result (indexing it gives device g's record address); the topology keeps nothing of it. Throws
  /// std::runtime_error when an allocation fails, a device holds 2^31 events or more, a particle of `index` has
  /// another number of four-vectors than the first particle of its device's map, or a particle of `nodes` has no
  /// momenta on a device with events. Nothing stays allocated then.
  DeviceMomentaSet convertToDeviceMomenta(const std::vector<MomentaMap>& momenta,
                                          const std::map<std::string, int>& index,
                                          const std::vector<DecayNodeHost>& nodes) const;

  /// Computes the SL amplitudes of every event on every device (one momenta map per device ordinal), the
  /// final-state helicities taken in the configured particle order when the topology's final particles are exactly
  /// the configured ones.
  ///
  /// Identical particles: the amplitude of an event is A = sum over the terms t of s_t F_t A_t, term 0 the topology
  /// itself and term t = 1 .. nExchanges the topology with the identical particles of exchanged mapping t-1
  /// exchanged (their momenta and their helicities), s_t = +1 for bosons and -1 for fermions (s_0 = +1), F_t the
  /// line-shape product evaluated on term t's momenta. The terms cannot be summed before the line shapes are
  /// applied, so they are kept apart:
  /// - slAmps[g] holds getNTerms() blocks, term-major, of nSLCombs x nEv x nPol complex doubles each: element
  ///   (t, c, e, p) at ((t nSLCombs + c) nEv + e) nPol + p. Block t holds s_t A_t (the sign is folded in), so every
  ///   consumer sums F_t x block t over the terms. Block 0 is the main term alone.
  /// - getTermMomenta()[t][g] is term t's DeviceMomenta record (term 0 = getMomenta()[g]): the same particle index,
  ///   with the exchanged particles' momenta (and the mothers rebuilt from them) at each other's positions, so the
  ///   vertex and resonance records read term t's kinematics unchanged. getDeviceTermMomenta()[g] is a device
  ///   array of the getNTerms() record addresses, for kernels.
  /// All of them live until destruction or the next computeSLAmps, which frees them before it allocates its own.
  /// Throws std::runtime_error for more than kMaxAmpTerms - 1 exchanges, a topology without vertices, with more
  /// than 8 vertices, a vertex whose mother is not produced by an earlier vertex ("Error: Mother particle <index>
  /// not found in labels"), a polarization map whose length is not the number of polarization configurations or
  /// with an entry outside the final spin tensor, momenta that convertToDeviceMomenta refuses, or a failed device
  /// allocation. Everything but the device allocations is checked before any device is touched: a refused call
  /// leaves the topology as it was, the amplitudes of an earlier call included. A failed allocation frees every
  /// device array of the topology (the per-device vectors and getNEventsVec() are then empty, as before the first
  /// call).
  void computeSLAmps(const std::vector<MomentaMap>& momenta);

  /// Writes the columns ampOffset .. ampOffset + nSLCombs - 1 of one resonance combination into every device's
  /// complex64 amplitude buffer (layout: see computeAmpsKernel), with barrier radius d: the sum over the terms of
  /// F_t x block t of the SL amplitudes (see computeSLAmps). Every column is written, also for a combination
  /// without resonances. Prints one "Warning: " line for a resonance below the threshold of
  /// its nominal daughter masses, once per resonance and vertex of the topology.
  void getAmps(std::vector<float2*>& amps, const std::vector<Resonance>& resonances, int ampOffset, int nAmps,
               const std::vector<std::vector<int>>& evOffsets, const std::vector<std::vector<int>>& ampOffsets,
               double d);

  /// Number of SL combinations (product of the vertices' SL counts; 1 before any vertex).
  std::size_t getNSLCombs() const { return nSLCombs; }
  /// Number of polarization configurations.
  std::size_t getNPolarizations() const { return nPolarizations; }
  /// Number of vertices.
  std::size_t getDecayChainSize() const { return decayNodesHost.size(); }
  /// The vertices in the order of addDecay.
  const std::vector<DecayNodeHost>& getDecayNodesHost() const { return decayNodesHost; }
  /// Spin, parity and mass per particle name.
  const std::map<std::string, ParticleInfo>& getParticleInfo() const { return particleInfo; }
  /// The particle names in registration order.
  const std::vector<std::string>& getParticleNames() const { return particleNames; }
  /// The name's index in the topology's particle index, -1 when absent.
  int getParticleIndex(const std::string& name) const {
    const auto found = particleIndex.find(name);
    return found == particleIndex.end() ? -1 : found->second;
  }
  /// Events held on each device, all samples together.
  const std::vector<std::size_t>& getNEventsVec() const { return nEventsVec; }
  /// Per device: the SL-amplitude buffer; its first nSLCombs x nEv x nPol elements are the main term, followed by
  /// the signed exchanged terms (see computeSLAmps).
  const std::vector<thrust::complex<double>*>& getSLAmps() const { return slAmps; }
  /// Number of amplitude terms: 1 + the number of exchanged mappings.
  std::size_t getNTerms() const { return 1 + permutedMappings.size(); }
  /// Elements of one term's block of the SL-amplitude buffer on device g: nSLCombs x nEv x nPol.
  std::size_t getTermStride(int g) const { return nSLCombs * nEventsVec.at(g) * nPolarizations; }
  /// Per device: the device address of the main term's DeviceMomenta record.
  const std::vector<DeviceMomenta*>& getMomenta() const { return momenta; }
  /// Per term, per device: the device address of the term's DeviceMomenta record (term 0 is getMomenta()).
  const std::vector<std::vector<DeviceMomenta*>>& getTermMomenta() const { return termMomenta; }
  /// Per device: a device array of getNTerms() DeviceMomenta record addresses, term order.
  const std::vector<const DeviceMomenta* const*>& getDeviceTermMomenta() const { return deviceTermMomenta; }
  /// Per device: the mother mass and break-up momentum of every vertex of every event of every term (nTerms x nEv x
  /// nVertices entries, `kinematicsIndex`), computed from the term momenta when they are uploaded.
  const std::vector<const VertexMassBreakup*>& getVertexKinematics() const { return vertexKinematics; }
  /// Per device: the vertex records, in vertex order.
  const std::vector<DecayNode*>& getDecayNodes() const { return decayNodes; }
  /// Per device: the SL combinations, nSLCombs x nVertices, flat.
  const std::vector<SL*>& getDeviceSLCombs() const { return deviceSLCombs; }
  /// Per device: the SL combinations grouped by their L values (the table of `lineShapeGroups`), and the number of
  /// groups.
  const std::vector<int*>& getDeviceLineShapeGroups() const { return deviceLineShapeGroups; }
  int getNLineShapeGroups() const { return nLineShapeGroups; }
  /// The vertex records as uploaded (host copy; valid after computeSLAmps).
  const std::vector<DecayNode>& getDecayNodesRecords() const { return decayNodesRecords; }
  /// The particle names of the final spin tensor in the order of its helicity index (slowest first).
  const std::vector<std::string>& getOutputParticleOrder() const { return outputOrder; }

 private:
  /// What computeSLAmps derives on the host before it touches a device.
  struct SLPlan;
  /// The host steps of computeSLAmps: the particle index, the vertex records, the labels of the final running
  /// tensor and its helicity order (stored in the members), the SL combinations and every check of the input.
  /// Throws std::runtime_error as computeSLAmps describes; allocates no device memory.
  SLPlan planSLAmps(const std::vector<MomentaMap>& perDevice);
  /// The device steps of computeSLAmps: uploads the momenta of every term and the topology's arrays, and fills the
  /// SL amplitudes of every device. Throws std::runtime_error when an allocation fails.
  void computeOnDevices(const std::vector<MomentaMap>& perDevice, const SLPlan& plan);
  /// Frees every device array of the topology and empties the per-device vectors and nEventsVec.
  void releaseDeviceArrays();
  /// Follows the labels of the running tensor from vertex to vertex into finalLabels and finalDims; throws
  /// std::runtime_error for a mother that no earlier vertex produces or that an earlier vertex gives another
  /// multiplicity. `vertexNames` name the vertices in messages.
  void followLabels(const std::vector<std::array<int, 3>>& spins, const std::vector<std::string>& vertexNames);
  /// Sets outputOrder, the helicity order of the stored amplitudes; throws std::runtime_error for a spinning
  /// configured particle that is not a final particle of the topology.
  void chooseOutputOrder();
  /// For each polarization configuration, the flat index of the final running tensor the kernel stores; with
  /// a non-null `mapping` the helicities of the particles whose indices it swaps are exchanged as well.
  std::vector<int> outputIndices(const std::map<std::string, int>* mapping) const;
  /// An exchanged mapping (its names numbered in byte order, the indices of exchanged particles swapped) expressed
  /// in the topology's own particle index, which may number more names.
  std::map<std::string, int> exchangeInOwnIndex(const std::map<std::string, int>& mapping) const;

  std::vector<thrust::complex<double>*> slAmps;
  std::vector<DeviceMomenta*> momenta;
  std::vector<DecayNode*> decayNodes;
  std::vector<SL*> deviceSLCombs;
  std::vector<int*> deviceLineShapeGroups;
  int nLineShapeGroups = 0;
  std::vector<int*> devicePolarizationMap;
  std::vector<int> polarizationMap;
  std::size_t nPolarizationsTotal = 0;
  std::vector<std::map<std::string, int>> permutedMappings;
  bool permutedBosonic = true;
  std::map<std::string, int> particleIndex;
  std::vector<DecayNodeHost> decayNodesHost;
  std::map<std::string, ParticleInfo> particleInfo;
  std::vector<std::string> particleNames;
  std::vector<std::size_t> nEventsVec;
  std::size_t nSLCombs = 1;
  std::size_t nPolarizations = 0;

  std::size_t nConfiguredParticles = 0;          ///< the first names of particleNames come from the configuration
  /// The device arrays of one device that the topology owns; the per-device pointer vectors above view them.
  struct DeviceArrays {
    DeviceBuffer<thrust::complex<double>> slAmps;
    DeviceBuffer<const DeviceMomenta*> termRecords;
    DeviceBuffer<DecayNode> nodes;
    DeviceBuffer<SL> slCombs;
    DeviceBuffer<int> lineShapeGroups;
    DeviceBuffer<int> polarizationMap;
    DeviceBuffer<VertexMassBreakup> kinematics;
  };
  std::vector<DeviceArrays> deviceArrays;                  ///< by device ordinal
  std::vector<DeviceMomentaSet> termUploads;               ///< per term: its momenta on every device
  std::vector<std::vector<DeviceMomenta*>> termMomenta;    ///< per term, per device; term 0 aliases `momenta`
  std::vector<const DeviceMomenta* const*> deviceTermMomenta;  ///< per device: the terms' record addresses
  std::vector<const VertexMassBreakup*> vertexKinematics;      ///< per device: the terms' vertex kinematics
  std::vector<DecayNode> decayNodesRecords;
  std::vector<int> finalLabels;                  ///< particle indices of the final running tensor, in its order
  std::vector<int> finalDims;
  std::vector<std::string> outputOrder;          ///< names of the output helicity digits, slowest first
  std::set<std::string> thresholdWarnings;       ///< resonances and vertices already warned about below threshold
};

}  // namespace ornex
