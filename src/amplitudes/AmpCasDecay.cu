#include "amplitudes/AmpCasDecay.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>

#include "amplitudes/ResonanceColumns.h"
#include "amplitudes/SpinOrbitAmplitudes.h"

namespace ornex {

namespace {

/// cudaMalloc that throws std::runtime_error naming `what` on failure; a zero size gives null.
template <typename T>
T* deviceAlloc(std::size_t count, const char* what) {
  if (count == 0) return nullptr;
  T* ptr = nullptr;
  const cudaError_t err = cudaMalloc(&ptr, count * sizeof(T));
  if (err != cudaSuccess) {
    cudaGetLastError();
    int device = 0;
    cudaGetDevice(&device);
    throw std::runtime_error(std::string("Cannot allocate ") + what + " (" + std::to_string(count * sizeof(T)) +
                             " bytes) on device " + std::to_string(device) + ": " + cudaGetErrorString(err));
  }
  return ptr;
}

/// Allocates and fills a device copy of `host`; null for an empty vector.
template <typename T>
T* deviceCopy(const std::vector<T>& host, const char* what) {
  T* ptr = deviceAlloc<T>(host.size(), what);
  if (ptr) cudaMemcpy(ptr, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice);
  return ptr;
}

/// Device arrays that live for one call: freed when the holder goes out of scope, by an exception as well.
class DeviceTemporaries {
 public:
  DeviceTemporaries() = default;
  DeviceTemporaries(const DeviceTemporaries&) = delete;
  DeviceTemporaries& operator=(const DeviceTemporaries&) = delete;
  ~DeviceTemporaries() {
    for (void* ptr : held_) cudaFree(ptr);
  }
  template <typename T>
  T* keep(T* ptr) {
    if (ptr) held_.push_back(const_cast<void*>(static_cast<const void*>(ptr)));
    return ptr;
  }

 private:
  std::vector<void*> held_;
};

}  // namespace

std::size_t eventCount(const MomentaMap& map) { return map.empty() ? 0 : map.begin()->second.size(); }

AmpCasDecay::AmpCasDecay(const std::vector<Particle>& particles) {
  for (const auto& particle : particles) {
    particleInfo[particle.name] = ParticleInfo{particle.J, particle.P, particle.mass};
    particleNames.push_back(particle.name);
  }
  nConfiguredParticles = particleNames.size();
}

AmpCasDecay::~AmpCasDecay() {
  for (std::size_t t = 1; t < termMomenta.size(); ++t) freeDeviceMomenta(termMomenta[t]);
  for (std::size_t i = 0; i < slAmps.size(); ++i) {
    cudaSetDevice(static_cast<int>(i));
    cudaFree(slAmps[i]);
    if (i < momenta.size() && momenta[i]) {
      const auto found = momentaArrays.find(momenta[i]);
      if (found != momentaArrays.end()) cudaFree(found->second);
      cudaFree(momenta[i]);
    }
    if (i < deviceTermMomenta.size()) cudaFree(const_cast<const DeviceMomenta**>(deviceTermMomenta[i]));
    if (i < decayNodes.size()) cudaFree(decayNodes[i]);
    if (i < deviceSLCombs.size()) cudaFree(deviceSLCombs[i]);
  }
  for (std::size_t i = 0; i < devicePolarizationMap.size(); ++i) {
    cudaSetDevice(static_cast<int>(i));
    if (devicePolarizationMap[i]) cudaFree(devicePolarizationMap[i]);
  }
}

void AmpCasDecay::addDecay(const Amp2BD& vertex, const std::string& mother, const std::string& daughter1,
                           const std::string& daughter2) {
  decayNodesHost.emplace_back(vertex, mother, daughter1, daughter2);
  const auto& J = vertex.getJValues();
  const auto& P = vertex.getParities();
  addParticleIfNotExists(mother, J[0], P[0], -1.0);
  addParticleIfNotExists(daughter1, J[1], P[1], -1.0);
  addParticleIfNotExists(daughter2, J[2], P[2], -1.0);
  nSLCombs *= vertex.getSL().size();
}

void AmpCasDecay::addParticleIfNotExists(const std::string& name, int J, int P, double mass) {
  if (particleInfo.count(name) > 0) return;
  particleInfo[name] = ParticleInfo{J, P, mass};
  particleNames.push_back(name);
}

std::vector<std::vector<SL>> AmpCasDecay::getSLCombinations() const {
  std::vector<std::vector<SL>> combinations(1);
  for (const auto& node : decayNodesHost) {
    std::vector<std::vector<SL>> extended;
    for (const auto& combination : combinations) {
      for (const auto& sl : node.vertex.getSL()) {
        extended.push_back(combination);
        extended.back().push_back(sl);
      }
    }
    combinations = std::move(extended);
  }
  return combinations;
}

std::vector<DeviceMomenta*> AmpCasDecay::convertToDeviceMomenta(const std::vector<MomentaMap>& perDevice,
                                                                 const std::map<std::string, int>& index,
                                                                 const std::vector<DecayNodeHost>& nodes) {
  std::vector<DeviceMomenta*> records;
  // A refused or failed device frees the devices already uploaded.
  struct Rollback {
    AmpCasDecay* self;
    std::vector<DeviceMomenta*>* records;
    bool done;
    ~Rollback() {
      if (!done) self->freeDeviceMomenta(*records);
    }
  } rollback{this, &records, false};
  for (std::size_t g = 0; g < perDevice.size(); ++g) {
    cudaSetDevice(static_cast<int>(g));
    const MomentaMap& map = perDevice[g];
    const std::size_t nEvents = eventCount(map);
    if (nEvents >= (std::size_t(1) << 31))
      throw std::runtime_error("Device " + std::to_string(g) + " holds " + std::to_string(nEvents) +
                               " events; at most 2^31 - 1 fit the 32-bit event offsets");
    const std::size_t nParticles = index.size();
    std::vector<LorentzVector> host(nEvents * nParticles);
    std::vector<bool> filled(nParticles, false);
    for (const auto& [name, vectors] : map) {
      const auto found = index.find(name);
      if (found == index.end() || found->second < 0 || static_cast<std::size_t>(found->second) >= nParticles) continue;
      if (vectors.size() != nEvents)
        throw std::runtime_error("Particle " + name + " has " + std::to_string(vectors.size()) + " events on device " +
                                 std::to_string(g) + ", particle " + map.begin()->first + " has " +
                                 std::to_string(nEvents) + ": every particle needs one four-vector per event");
      const std::size_t k = static_cast<std::size_t>(found->second);
      for (std::size_t l = 0; l < nEvents; ++l) host[l * nParticles + k] = vectors[l];
      filled[k] = true;
    }
    // Missing mothers are rebuilt at the positions the vertex records read (the topology's own index), so that an
    // exchanged mapping, which only moves the given particles, yields a consistent exchanged cascade.
    const std::map<std::string, int>& positions = particleIndex.size() == index.size() ? particleIndex : index;
    for (std::size_t pass = 0; pass <= nodes.size(); ++pass) {
      bool any = false;
      for (const auto& node : nodes) {
        const auto m = positions.find(node.mother), d1 = positions.find(node.daughter1),
                   d2 = positions.find(node.daughter2);
        if (m == positions.end() || d1 == positions.end() || d2 == positions.end()) continue;
        const std::size_t km = m->second, k1 = d1->second, k2 = d2->second;
        if (km >= nParticles || k1 >= nParticles || k2 >= nParticles) continue;
        if (filled[km] || !filled[k1] || !filled[k2]) continue;
        for (std::size_t l = 0; l < nEvents; ++l)
          host[l * nParticles + km] = host[l * nParticles + k1] + host[l * nParticles + k2];
        filled[km] = true;
        any = true;
      }
      if (!any) break;
    }
    if (nEvents > 0) {
      // Name a missing final-state particle first: the mothers above it are missing only because of it.
      std::set<std::string> mothers;
      for (const auto& node : nodes) mothers.insert(node.mother);
      std::vector<const std::string*> names;
      for (const auto& node : nodes)
        for (const std::string* d : {&node.daughter1, &node.daughter2})
          if (mothers.count(*d) == 0) names.push_back(d);
      for (const auto& node : nodes) names.push_back(&node.mother);
      for (const std::string* name : names) {
        const auto at = positions.find(*name);
        if (at != positions.end() && static_cast<std::size_t>(at->second) < nParticles && !filled[at->second])
          throw std::runtime_error("No momenta for particle " + *name + " of the decay topology of " +
                                   nodes.front().mother + " on device " + std::to_string(g) +
                                   ": it is neither in the event sample nor the sum of its daughters");
      }
    }
    LorentzVector* array = deviceCopy(host, "the event momenta");
    DeviceMomenta* record = nullptr;
    try {
      record = deviceAlloc<DeviceMomenta>(1, "the event momenta record");
    } catch (...) {
      cudaFree(array);
      throw;
    }
    DeviceMomenta rec;
    rec.momenta = array;
    rec.nEvents = static_cast<int>(nEvents);
    rec.nParticles = static_cast<int>(nParticles);
    cudaMemcpy(record, &rec, sizeof(DeviceMomenta), cudaMemcpyHostToDevice);
    momentaArrays[record] = array;
    records.push_back(record);
  }
  rollback.done = true;
  return records;
}

void AmpCasDecay::freeDeviceMomenta(std::vector<DeviceMomenta*>& records) {
  for (std::size_t g = 0; g < records.size(); ++g) {
    if (!records[g]) continue;
    cudaSetDevice(static_cast<int>(g));
    const auto found = momentaArrays.find(records[g]);
    if (found != momentaArrays.end()) {
      cudaFree(found->second);
      momentaArrays.erase(found);
    }
    cudaFree(records[g]);
    records[g] = nullptr;
  }
}

std::vector<int> AmpCasDecay::outputIndices(const std::map<std::string, int>* mapping) const {
  // Helicity digits in output order (slowest first) -> flat index of the final running tensor.
  const std::size_t n = outputOrder.size();
  std::vector<int> labelPos(n), dims(n);
  std::vector<long long> tensorStride(finalLabels.size(), 1);
  for (std::size_t i = finalLabels.size(); i-- > 1;) tensorStride[i - 1] = tensorStride[i] * finalDims[i];
  long long total = 1;
  for (int d : finalDims) total *= d;
  for (std::size_t i = 0; i < n; ++i) {
    const int idx = particleIndex.at(outputOrder[i]);
    labelPos[i] = static_cast<int>(std::find(finalLabels.begin(), finalLabels.end(), idx) - finalLabels.begin());
    dims[i] = finalDims[labelPos[i]];
  }
  std::vector<int> swapWith(n);
  for (std::size_t i = 0; i < n; ++i) swapWith[i] = static_cast<int>(i);
  if (mapping) {
    std::vector<std::size_t> moved;
    for (std::size_t i = 0; i < n; ++i) {
      const auto found = mapping->find(outputOrder[i]);
      if (found != mapping->end() && found->second != particleIndex.at(outputOrder[i])) moved.push_back(i);
    }
    for (std::size_t a : moved)
      for (std::size_t b : moved)
        if (a != b && mapping->at(outputOrder[a]) == particleIndex.at(outputOrder[b]) && dims[a] == dims[b])
          swapWith[a] = static_cast<int>(b);
  }
  const std::size_t nPol = nPolarizations;
  std::vector<int> result(nPol);
  std::vector<int> digits(n);
  for (std::size_t p = 0; p < nPol; ++p) {
    long long flat = polarizationMap.empty() ? static_cast<long long>(p) : polarizationMap[p];
    if (flat < 0 || flat >= total)
      throw std::runtime_error("Polarization configuration " + std::to_string(p) + " selects helicity index " +
                               std::to_string(flat) + ", outside the final spin tensor (" + std::to_string(total) +
                               " entries) of the decay topology of " + decayNodesHost.front().mother);
    for (std::size_t i = n; i-- > 0;) {
      digits[i] = static_cast<int>(flat % dims[i]);
      flat /= dims[i];
    }
    long long index = 0;
    for (std::size_t i = 0; i < n; ++i) index += digits[swapWith[i]] * tensorStride[labelPos[i]];
    result[p] = static_cast<int>(index);
  }
  return result;
}

std::map<std::string, int> AmpCasDecay::exchangeInOwnIndex(const std::map<std::string, int>& mapping) const {
  // The caller's mapping is its own name index (names numbered in byte order) with some indices swapped: name x
  // holding the index of name y means x's momentum takes y's place.
  std::vector<std::string> byRank;
  for (const auto& entry : mapping) byRank.push_back(entry.first);
  std::map<std::string, int> result = particleIndex;
  for (const auto& [name, index] : mapping) {
    if (index < 0 || static_cast<std::size_t>(index) >= byRank.size()) continue;
    const std::string& partner = byRank[index];
    if (partner != name && particleIndex.count(name) > 0 && particleIndex.count(partner) > 0)
      result[name] = particleIndex.at(partner);
  }
  return result;
}

void AmpCasDecay::computeSLAmps(const std::vector<MomentaMap>& perDevice) {
  if (decayNodesHost.empty()) throw std::runtime_error("A decay topology needs at least one vertex");
  if (decayNodesHost.size() > static_cast<std::size_t>(kMaxSLVertices))
    throw std::runtime_error("The decay topology of " + decayNodesHost.front().mother + " has " +
                             std::to_string(decayNodesHost.size()) + " vertices; at most " +
                             std::to_string(kMaxSLVertices) + " are supported");
  if (1 + permutedMappings.size() > static_cast<std::size_t>(kMaxAmpTerms))
    throw std::runtime_error("The decay topology of " + decayNodesHost.front().mother + " has " +
                             std::to_string(permutedMappings.size()) + " identical-particle exchanges; at most " +
                             std::to_string(kMaxAmpTerms - 1) + " are supported");
  if (!polarizationMap.empty() && polarizationMap.size() != nPolarizations)
    throw std::runtime_error("The polarization map of the decay topology of " + decayNodesHost.front().mother +
                             " has " + std::to_string(polarizationMap.size()) + " entries for " +
                             std::to_string(nPolarizations) + " polarization configurations");
  const std::size_t nGpus = perDevice.size();
  slAmps.assign(nGpus, nullptr);
  decayNodes.assign(nGpus, nullptr);
  deviceSLCombs.assign(nGpus, nullptr);
  devicePolarizationMap.assign(nGpus, nullptr);
  nEventsVec.clear();

  std::set<std::string> names;
  for (const auto& node : decayNodesHost) names.insert({node.mother, node.daughter1, node.daughter2});
  if (!perDevice.empty())
    for (const auto& entry : perDevice.front()) names.insert(entry.first);
  particleIndex.clear();
  for (const auto& name : names) particleIndex.emplace(name, static_cast<int>(particleIndex.size()));

  decayNodesRecords.clear();
  std::vector<std::array<int, 3>> spins;
  std::vector<std::string> vertexNames;
  for (const auto& node : decayNodesHost) {
    DecayNode rec;
    rec.motherIndex = particleIndex.at(node.mother);
    rec.daughter1Index = particleIndex.at(node.daughter1);
    rec.daughter2Index = particleIndex.at(node.daughter2);
    rec.motherMass = particleInfo.at(node.mother).mass;
    rec.daughter1Mass = particleInfo.at(node.daughter1).mass;
    rec.daughter2Mass = particleInfo.at(node.daughter2).mass;
    decayNodesRecords.push_back(rec);
    spins.push_back(node.vertex.getJValues());
    vertexNames.push_back(node.mother + " -> " + node.daughter1 + " " + node.daughter2);
  }

  // Follow the labels of the running tensor on the host: every later mother must already be a label, with the
  // multiplicity the earlier vertex gave it.
  finalLabels = {decayNodesRecords[0].motherIndex, decayNodesRecords[0].daughter1Index,
                 decayNodesRecords[0].daughter2Index};
  finalDims = {spins[0][0], spins[0][1], spins[0][2]};
  for (std::size_t k = 1; k < decayNodesRecords.size(); ++k) {
    const auto pos = std::find(finalLabels.begin(), finalLabels.end(), decayNodesRecords[k].motherIndex);
    if (pos == finalLabels.end())
      throw std::runtime_error("Error: Mother particle " + std::to_string(decayNodesRecords[k].motherIndex) +
                               " not found in labels (vertex " + vertexNames[k] + ": " + decayNodesHost[k].mother +
                               " is not produced by an earlier vertex)");
    const std::size_t at = static_cast<std::size_t>(pos - finalLabels.begin());
    if (finalDims[at] != spins[k][0])
      throw std::runtime_error("Vertex " + vertexNames[k] + " gives " + decayNodesHost[k].mother +
                               " the multiplicity " + std::to_string(spins[k][0]) + ", an earlier vertex " +
                               std::to_string(finalDims[at]));
    finalLabels.erase(finalLabels.begin() + static_cast<long>(at));
    finalDims.erase(finalDims.begin() + static_cast<long>(at));
    finalLabels.push_back(decayNodesRecords[k].daughter1Index);
    finalLabels.push_back(decayNodesRecords[k].daughter2Index);
    finalDims.push_back(spins[k][1]);
    finalDims.push_back(spins[k][2]);
  }

  // Helicity order of the output: the configured particle order whenever every final particle is configured, so that
  // every topology of an analysis shares one order; else the cascade's own order. The helicity configurations run
  // over every configured particle, so a configured particle outside the topology must be spinless (its digit is
  // always 0).
  std::vector<std::string> configured;
  for (std::size_t i = 0; i < nConfiguredParticles && i < particleNames.size(); ++i)
    if (std::find(configured.begin(), configured.end(), particleNames[i]) == configured.end())
      configured.push_back(particleNames[i]);
  std::vector<std::string> labelNames;
  for (int idx : finalLabels)
    for (const auto& [name, i] : particleIndex)
      if (i == idx) labelNames.push_back(name);
  const bool allConfigured = std::all_of(labelNames.begin(), labelNames.end(), [&](const std::string& name) {
    return std::find(configured.begin(), configured.end(), name) != configured.end();
  });
  outputOrder = allConfigured ? std::vector<std::string>() : labelNames;
  for (std::size_t i = 0; allConfigured && i < configured.size(); ++i) {
    const std::string& name = configured[i];
    if (std::find(labelNames.begin(), labelNames.end(), name) != labelNames.end())
      outputOrder.push_back(name);
    else if (particleInfo.at(name).J != 1)
      throw std::runtime_error("Particle " + name + " (2J+1 = " + std::to_string(particleInfo.at(name).J) +
                               ") is configured but is not a final particle of the decay topology of " +
                               decayNodesHost.front().mother +
                               ", and the helicity configurations run over every configured particle");
  }

  const std::vector<std::vector<SL>> combinations = getSLCombinations();
  nSLCombs = combinations.size();
  std::vector<int> maxL(decayNodesHost.size(), 0);
  std::vector<SL> flatCombs;
  for (const auto& combination : combinations)
    for (std::size_t k = 0; k < combination.size(); ++k) {
      flatCombs.push_back(combination[k]);
      maxL[k] = std::max(maxL[k], combination[k].L);
    }
  const SLWorkspaceLayout layout = slWorkspaceLayout(spins, maxL);
  const std::vector<double> coefficients = slCouplingTable(combinations, spins);
  std::vector<int> motherSpins, daughter1Spins, daughter2Spins;
  for (const auto& s : spins) {
    motherSpins.push_back(s[0]);
    daughter1Spins.push_back(s[1]);
    daughter2Spins.push_back(s[2]);
  }
  const std::vector<int> mainIndex = outputIndices(nullptr);
  const int nPol = static_cast<int>(nPolarizations);
  const int nVertices = static_cast<int>(decayNodesHost.size());

  momenta = convertToDeviceMomenta(perDevice, particleIndex, decayNodesHost);
  termMomenta.assign(1, momenta);
  std::vector<std::map<std::string, int>> exchangedIndex;
  for (const auto& given : permutedMappings) {
    exchangedIndex.push_back(exchangeInOwnIndex(given));
    termMomenta.push_back(convertToDeviceMomenta(perDevice, exchangedIndex.back(), decayNodesHost));
  }
  const std::size_t nTerms = termMomenta.size();
  deviceTermMomenta.assign(nGpus, nullptr);
  const double sign = permutedBosonic ? 1.0 : -1.0;
  for (std::size_t g = 0; g < nGpus; ++g) {
    cudaSetDevice(static_cast<int>(g));
    const int nEv = static_cast<int>(eventCount(perDevice[g]));
    nEventsVec.push_back(static_cast<std::size_t>(nEv));
    const std::size_t termStride = nSLCombs * static_cast<std::size_t>(nEv) * nPolarizations;
    slAmps[g] = deviceAlloc<thrust::complex<double>>(nTerms * termStride, "the spin-orbit amplitudes");
    std::vector<const DeviceMomenta*> records;
    for (const auto& term : termMomenta) records.push_back(term[g]);
    deviceTermMomenta[g] = deviceCopy(records, "the momenta records of the amplitude terms");
    decayNodes[g] = deviceCopy(decayNodesRecords, "the vertex records");
    deviceSLCombs[g] = deviceCopy(flatCombs, "the spin-orbit combinations");
    if (!polarizationMap.empty()) devicePolarizationMap[g] = deviceCopy(polarizationMap, "the polarization map");
    DeviceTemporaries temporaries;
    int* dMother = temporaries.keep(deviceCopy(motherSpins, "the vertex spins"));
    int* dDaughter1 = temporaries.keep(deviceCopy(daughter1Spins, "the vertex spins"));
    int* dDaughter2 = temporaries.keep(deviceCopy(daughter2Spins, "the vertex spins"));
    double* dCoefficients = temporaries.keep(deviceCopy(coefficients, "the coupling coefficients"));
    int* dIndex = temporaries.keep(deviceCopy(mainIndex, "the helicity index map"));
    SLAmpDeviceArgs args{decayNodes[g], dMother,  dDaughter1,         dDaughter2, deviceSLCombs[g], dCoefficients,
                         dIndex,        static_cast<int>(nSLCombs), nVertices, nPol,       layout};
    computeSLAmpsInBatches(slAmps[g], momenta[g], nEv, args, true);

    for (std::size_t t = 1; t < nTerms && termStride > 0; ++t) {
      DeviceTemporaries exchangeTemporaries;
      int* dExIndex =
          exchangeTemporaries.keep(deviceCopy(outputIndices(&exchangedIndex[t - 1]), "the helicity index map"));
      SLAmpDeviceArgs exArgs = args;
      exArgs.outputIndex = dExIndex;
      thrust::complex<double>* block = slAmps[g] + t * termStride;
      computeSLAmpsInBatches(block, termMomenta[t][g], nEv, exArgs, true);
      if (sign != 1.0) scaleSLAmps(block, static_cast<long long>(termStride), sign);
    }
  }
}

void AmpCasDecay::getAmps(std::vector<float2*>& amps, const std::vector<Resonance>& resonances, int ampOffset,
                          int nAmps, const std::vector<std::vector<int>>& evOffsets,
                          const std::vector<std::vector<int>>& ampOffsets, double d) {
  std::vector<int> tags;
  for (const auto& r : resonances) tags.push_back(getParticleIndex(r.getTag()));
  const ResonanceArrays arrays = buildResonanceArrays(resonances, tags);
  std::vector<std::string> vertexNames;
  for (const auto& node : decayNodesHost)
    vertexNames.push_back(node.mother + " -> " + node.daughter1 + " " + node.daughter2);
  warnResonancesBelowThreshold(decayNodesRecords, vertexNames, arrays, resonances, thresholdWarnings);
  for (std::size_t g = 0; g < amps.size() && g < slAmps.size(); ++g) {
    cudaSetDevice(static_cast<int>(g));
    const int nEv = static_cast<int>(nEventsVec[g]);
    if (nEv == 0 || nSLCombs == 0) continue;
    DeviceTemporaries temporaries;
    DeviceResonance* dRes = temporaries.keep(deviceCopy(arrays.records, "the resonance records"));
    double* dParams = temporaries.keep(deviceCopy(arrays.params, "the resonance parameters"));
    double* dChannels = temporaries.keep(deviceCopy(arrays.channels, "the resonance channels"));
    int* dAmpOffsets = temporaries.keep(deviceCopy(ampOffsets.at(g), "the amplitude offsets"));
    int* dEvOffsets = temporaries.keep(deviceCopy(evOffsets.at(g), "the event offsets"));
    computeResonanceColumns(amps[g], deviceTermMomenta[g], static_cast<int>(termMomenta.size()),
                            deviceSLCombs[g], slAmps[g], dRes,
                            static_cast<int>(arrays.records.size()), dParams, dChannels, decayNodes[g],
                            static_cast<int>(decayNodesHost.size()), nEv, static_cast<int>(nSLCombs),
                            static_cast<int>(nPolarizations), dAmpOffsets, dEvOffsets,
                            static_cast<int>(ampOffsets.at(g).size()), nAmps, ampOffset, d);
  }
}

}  // namespace ornex
