#include "amplitudes/AmpCasDecay.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

#include "amplitudes/ResonanceColumns.h"
#include "amplitudes/SpinOrbitAmplitudes.h"

namespace ornex {

std::size_t eventCount(const MomentaMap& map) { return map.empty() ? 0 : map.begin()->second.size(); }

namespace {

/// A device copy of `host` on `device` (empty for an empty vector); throws std::runtime_error naming `what` when the
/// allocation fails.
template <typename T>
DeviceBuffer<T> upload(int device, const std::vector<T>& host, const char* what) {
  DeviceBuffer<T> buffer(device, host.size(), what);
  if (buffer) ORNEX_CUDA_CHECK(cudaMemcpy(buffer.get(), host.data(), buffer.bytes(), cudaMemcpyHostToDevice), what);
  return buffer;
}

/// How device g's event-major array of nEvents x nParticles four-vectors is filled: the sample vector of every given
/// particle's slot (null where none is given), then the missing mothers rebuilt in order as the sums of their
/// daughters' slots.
struct MomentaLayout {
  std::size_t nEvents = 0, nParticles = 0;
  std::vector<const std::vector<LorentzVector>*> given;
  std::vector<std::array<std::size_t, 3>> sums;  ///< slots of a mother and its two daughters
};

/// Checks device g's momenta for the index map and gives the layout of its array: given particles at index[name],
/// missing mothers rebuilt from their daughters at `positions` (the topology's own index, which the vertex records
/// read). Throws std::runtime_error as convertToDeviceMomenta describes.
MomentaLayout momentaLayout(const MomentaMap& map, std::size_t g, const std::map<std::string, int>& index,
                            const std::map<std::string, int>& positions,
                            const std::vector<AmpCasDecay::DecayNodeHost>& nodes) {
  MomentaLayout layout;
  const std::size_t nEvents = eventCount(map);
  if (nEvents >= (std::size_t(1) << 31))
    throw std::runtime_error("Device " + std::to_string(g) + " holds " + std::to_string(nEvents) +
                             " events; at most 2^31 - 1 fit the 32-bit event offsets");
  const std::size_t nParticles = index.size();
  layout.nEvents = nEvents;
  layout.nParticles = nParticles;
  layout.given.assign(nParticles, nullptr);
  std::vector<bool> filled(nParticles, false);
  for (const auto& [name, vectors] : map) {
    const auto found = index.find(name);
    if (found == index.end() || found->second < 0 || static_cast<std::size_t>(found->second) >= nParticles) continue;
    if (vectors.size() != nEvents)
      throw std::runtime_error("Particle " + name + " has " + std::to_string(vectors.size()) + " events on device " +
                               std::to_string(g) + ", particle " + map.begin()->first + " has " +
                               std::to_string(nEvents) + ": every particle needs one four-vector per event");
    const std::size_t k = static_cast<std::size_t>(found->second);
    layout.given[k] = &vectors;
    filled[k] = true;
  }
  for (std::size_t pass = 0; pass <= nodes.size(); ++pass) {
    bool any = false;
    for (const auto& node : nodes) {
      const auto m = positions.find(node.mother), d1 = positions.find(node.daughter1),
                 d2 = positions.find(node.daughter2);
      if (m == positions.end() || d1 == positions.end() || d2 == positions.end()) continue;
      const std::size_t km = m->second, k1 = d1->second, k2 = d2->second;
      if (km >= nParticles || k1 >= nParticles || k2 >= nParticles) continue;
      if (filled[km] || !filled[k1] || !filled[k2]) continue;
      layout.sums.push_back({km, k1, k2});
      filled[km] = true;
      any = true;
    }
    if (!any) break;
  }
  if (nEvents == 0) return layout;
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
  return layout;
}

/// Fills the events [first, first + count) of the layout's array into out (count x nParticles four-vectors).
void fillMomenta(const MomentaLayout& layout, std::size_t first, std::size_t count, LorentzVector* out) {
  const std::size_t n = layout.nParticles;
  for (std::size_t k = 0; k < n; ++k) {
    const std::vector<LorentzVector>* source = layout.given[k];
    for (std::size_t l = 0; l < count; ++l) out[l * n + k] = source ? (*source)[first + l] : LorentzVector();
  }
  for (const auto& [km, k1, k2] : layout.sums)
    for (std::size_t l = 0; l < count; ++l) out[l * n + km] = out[l * n + k1] + out[l * n + k2];
}

/// Events of one host staging block of the momenta upload: the event array goes to the device block by block, so
/// that the host never holds a second copy of a device's momenta.
constexpr std::size_t kMomentaUploadEvents = std::size_t(1) << 16;

/// Uploads every device's momenta (see momentaLayout), one device at a time; nothing stays allocated when it throws.
DeviceMomentaSet uploadMomenta(const std::vector<MomentaMap>& perDevice, const std::map<std::string, int>& index,
                               const std::map<std::string, int>& positions,
                               const std::vector<AmpCasDecay::DecayNodeHost>& nodes) {
  const DeviceGuard restoreDevice;
  DeviceMomentaSet set;
  std::vector<LorentzVector> staging;
  for (std::size_t g = 0; g < perDevice.size(); ++g) {
    const int device = static_cast<int>(g);
    cudaSetDevice(device);
    const MomentaLayout layout = momentaLayout(perDevice[g], g, index, positions, nodes);
    DeviceBuffer<LorentzVector> events(device, layout.nEvents * layout.nParticles, "the event momenta");
    staging.resize(std::min(layout.nEvents, kMomentaUploadEvents) * layout.nParticles);
    for (std::size_t first = 0; events && first < layout.nEvents; first += kMomentaUploadEvents) {
      const std::size_t count = std::min(kMomentaUploadEvents, layout.nEvents - first);
      fillMomenta(layout, first, count, staging.data());
      ORNEX_CUDA_CHECK(cudaMemcpy(events.get() + first * layout.nParticles, staging.data(),
                                  count * layout.nParticles * sizeof(LorentzVector), cudaMemcpyHostToDevice),
                       "the event momenta");
    }
    DeviceBuffer<DeviceMomenta> record(device, 1, "the event momenta record");
    DeviceMomenta rec;
    rec.momenta = events.get();
    rec.nEvents = static_cast<int>(layout.nEvents);
    rec.nParticles = static_cast<int>(index.size());
    ORNEX_CUDA_CHECK(cudaMemcpy(record.get(), &rec, sizeof(DeviceMomenta), cudaMemcpyHostToDevice),
                     "copying the event momenta record");
    set.append(std::move(events), std::move(record));
  }
  return set;
}

}  // namespace

AmpCasDecay::AmpCasDecay(const std::vector<Particle>& particles) {
  for (const auto& particle : particles) {
    particleInfo[particle.name] = ParticleInfo{particle.J, particle.P, particle.mass};
    particleNames.push_back(particle.name);
  }
  nConfiguredParticles = particleNames.size();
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

DeviceMomentaSet AmpCasDecay::convertToDeviceMomenta(const std::vector<MomentaMap>& perDevice,
                                                      const std::map<std::string, int>& index,
                                                      const std::vector<DecayNodeHost>& nodes) const {
  // Missing mothers are rebuilt at the positions the vertex records read (the topology's own index), so that an
  // exchanged mapping, which only moves the given particles, yields a consistent exchanged cascade.
  const std::map<std::string, int>& positions = particleIndex.size() == index.size() ? particleIndex : index;
  return uploadMomenta(perDevice, index, positions, nodes);
}

void AmpCasDecay::releaseDeviceArrays() {
  slAmps.clear();
  momenta.clear();
  decayNodes.clear();
  deviceSLCombs.clear();
  deviceLineShapeGroups.clear();
  nLineShapeGroups = 0;
  devicePolarizationMap.clear();
  termMomenta.clear();
  deviceTermMomenta.clear();
  vertexKinematics.clear();
  nEventsVec.clear();
  deviceArrays.clear();
  termUploads.clear();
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

struct AmpCasDecay::SLPlan {
  std::vector<std::array<int, 3>> spins;   ///< 2J+1 of mother, daughter 1, daughter 2 per vertex
  std::vector<int> motherSpins, daughter1Spins, daughter2Spins;
  std::vector<SL> flatCombs;               ///< nSLCombs x nVertices
  SLWorkspaceLayout layout{};
  std::vector<double> coefficients;        ///< slCouplingTable
  std::vector<std::map<std::string, int>> termIndex;  ///< per term the index map of its momenta (term 0 the own)
  std::vector<std::vector<int>> termOutput;           ///< per term the helicity index map of its output
};

void AmpCasDecay::computeSLAmps(const std::vector<MomentaMap>& perDevice) {
  SLPlan plan;
  {
    // A refused call leaves the host description as it was, so that an earlier call's amplitudes stay consistent.
    auto saved = std::make_tuple(particleIndex, decayNodesRecords, finalLabels, finalDims, outputOrder, nSLCombs);
    try {
      plan = planSLAmps(perDevice);
    } catch (...) {
      std::tie(particleIndex, decayNodesRecords, finalLabels, finalDims, outputOrder, nSLCombs) = std::move(saved);
      throw;
    }
  }
  // The arrays of an earlier call are freed first, so that a recomputation needs no more device memory than the
  // first computation did.
  releaseDeviceArrays();
  try {
    computeOnDevices(perDevice, plan);
  } catch (...) {
    releaseDeviceArrays();
    throw;
  }
}

AmpCasDecay::SLPlan AmpCasDecay::planSLAmps(const std::vector<MomentaMap>& perDevice) {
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

  std::set<std::string> names;
  for (const auto& node : decayNodesHost) names.insert({node.mother, node.daughter1, node.daughter2});
  if (!perDevice.empty())
    for (const auto& entry : perDevice.front()) names.insert(entry.first);
  particleIndex.clear();
  for (const auto& name : names) particleIndex.emplace(name, static_cast<int>(particleIndex.size()));

  SLPlan plan;
  decayNodesRecords.clear();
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
    plan.spins.push_back(node.vertex.getJValues());
    vertexNames.push_back(node.mother + " -> " + node.daughter1 + " " + node.daughter2);
  }
  followLabels(plan.spins, vertexNames);
  chooseOutputOrder();

  const std::vector<std::vector<SL>> combinations = getSLCombinations();
  nSLCombs = combinations.size();
  std::vector<int> maxL(decayNodesHost.size(), 0);
  for (const auto& combination : combinations)
    for (std::size_t k = 0; k < combination.size(); ++k) {
      plan.flatCombs.push_back(combination[k]);
      maxL[k] = std::max(maxL[k], combination[k].L);
    }
  plan.layout = slWorkspaceLayout(plan.spins, maxL);
  plan.coefficients = slCouplingTable(combinations, plan.spins);
  for (const auto& s : plan.spins) {
    plan.motherSpins.push_back(s[0]);
    plan.daughter1Spins.push_back(s[1]);
    plan.daughter2Spins.push_back(s[2]);
  }

  plan.termIndex.push_back(particleIndex);
  plan.termOutput.push_back(outputIndices(nullptr));
  for (const auto& given : permutedMappings) {
    plan.termIndex.push_back(exchangeInOwnIndex(given));
    plan.termOutput.push_back(outputIndices(&plan.termIndex.back()));
  }
  for (const auto& index : plan.termIndex)
    for (std::size_t g = 0; g < perDevice.size(); ++g)
      momentaLayout(perDevice[g], g, index, particleIndex, decayNodesHost);
  return plan;
}

void AmpCasDecay::followLabels(const std::vector<std::array<int, 3>>& spins,
                               const std::vector<std::string>& vertexNames) {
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
}

void AmpCasDecay::chooseOutputOrder() {
  // The configured particle order whenever every final particle is configured, so that every topology of an
  // analysis shares one order; else the cascade's own order. The helicity configurations run over every configured
  // particle, so a configured particle outside the topology must be spinless (its digit is always 0).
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
}

void AmpCasDecay::computeOnDevices(const std::vector<MomentaMap>& perDevice, const SLPlan& plan) {
  const DeviceGuard restoreDevice;
  const std::size_t nGpus = perDevice.size();
  for (const auto& index : plan.termIndex) {
    termUploads.push_back(uploadMomenta(perDevice, index, particleIndex, decayNodesHost));
    termMomenta.push_back(termUploads.back().records());
  }
  momenta = termMomenta.front();
  const std::size_t nTerms = termMomenta.size();
  const double sign = permutedBosonic ? 1.0 : -1.0;
  const int nPol = static_cast<int>(nPolarizations);
  const int nVertices = static_cast<int>(decayNodesHost.size());
  int nGroups = 0;
  const std::vector<int> groups = lineShapeGroups(plan.flatCombs, nVertices, &nGroups);
  nLineShapeGroups = nGroups;
  deviceArrays.resize(nGpus);
  for (std::size_t g = 0; g < nGpus; ++g) {
    const int device = static_cast<int>(g);
    cudaSetDevice(device);
    const int nEv = static_cast<int>(eventCount(perDevice[g]));
    nEventsVec.push_back(static_cast<std::size_t>(nEv));
    const std::size_t termStride = nSLCombs * static_cast<std::size_t>(nEv) * nPolarizations;
    DeviceArrays& arrays = deviceArrays[g];
    arrays.slAmps = DeviceBuffer<thrust::complex<double>>(device, nTerms * termStride, "the spin-orbit amplitudes");
    std::vector<const DeviceMomenta*> records;
    for (const auto& term : termMomenta) records.push_back(term[g]);
    arrays.termRecords = upload(device, records, "the momenta records of the amplitude terms");
    arrays.nodes = upload(device, decayNodesRecords, "the vertex records");
    arrays.slCombs = upload(device, plan.flatCombs, "the spin-orbit combinations");
    arrays.lineShapeGroups = upload(device, groups, "the spin-orbit combinations by line shape");
    arrays.polarizationMap = upload(device, polarizationMap, "the polarization map");
    arrays.kinematics = DeviceBuffer<VertexMassBreakup>(
        device, nTerms * static_cast<std::size_t>(nEv) * static_cast<std::size_t>(nVertices), "the vertex kinematics");
    computeVertexKinematics(arrays.termRecords.get(), static_cast<int>(nTerms), arrays.nodes.get(), nVertices, nEv,
                            arrays.kinematics.get());
    vertexKinematics.push_back(arrays.kinematics.get());
    slAmps.push_back(arrays.slAmps.get());
    deviceTermMomenta.push_back(arrays.termRecords.get());
    decayNodes.push_back(arrays.nodes.get());
    deviceSLCombs.push_back(arrays.slCombs.get());
    deviceLineShapeGroups.push_back(arrays.lineShapeGroups.get());
    devicePolarizationMap.push_back(arrays.polarizationMap.get());

    const auto dMother = upload(device, plan.motherSpins, "the vertex spins");
    const auto dDaughter1 = upload(device, plan.daughter1Spins, "the vertex spins");
    const auto dDaughter2 = upload(device, plan.daughter2Spins, "the vertex spins");
    const auto dCoefficients = upload(device, plan.coefficients, "the coupling coefficients");
    const auto dIndex = upload(device, plan.termOutput[0], "the helicity index map");
    SLAmpDeviceArgs args{decayNodes[g],       dMother.get(),  dDaughter1.get(), dDaughter2.get(),
                         deviceSLCombs[g],    dCoefficients.get(), dIndex.get(), static_cast<int>(nSLCombs),
                         nVertices,           nPol,           plan.layout};
    computeSLAmpsInBatches(slAmps[g], momenta[g], nEv, args);

    for (std::size_t t = 1; t < nTerms && termStride > 0; ++t) {
      const auto dExIndex = upload(device, plan.termOutput[t], "the helicity index map");
      SLAmpDeviceArgs exArgs = args;
      exArgs.outputIndex = dExIndex.get();
      thrust::complex<double>* block = slAmps[g] + t * termStride;
      computeSLAmpsInBatches(block, termMomenta[t][g], nEv, exArgs);
      if (sign != 1.0) scaleSLAmps(block, static_cast<long long>(termStride), sign);
    }
  }
}

void AmpCasDecay::getAmps(std::vector<float2*>& amps, const std::vector<Resonance>& resonances, int ampOffset,
                          int nAmps, const std::vector<std::vector<int>>& evOffsets,
                          const std::vector<std::vector<int>>& ampOffsets, double d) {
  const DeviceGuard restoreDevice;
  std::vector<int> tags;
  for (const auto& r : resonances) tags.push_back(getParticleIndex(r.getTag()));
  const ResonanceArrays arrays = buildResonanceArrays(resonances, tags);
  std::vector<std::string> vertexNames;
  for (const auto& node : decayNodesHost)
    vertexNames.push_back(node.mother + " -> " + node.daughter1 + " " + node.daughter2);
  warnResonancesBelowThreshold(decayNodesRecords, vertexNames, arrays, resonances, thresholdWarnings);
  for (std::size_t g = 0; g < amps.size() && g < slAmps.size(); ++g) {
    const int device = static_cast<int>(g);
    cudaSetDevice(device);
    const int nEv = static_cast<int>(nEventsVec[g]);
    if (nEv == 0 || nSLCombs == 0) continue;
    const auto dRes = upload(device, arrays.records, "the resonance records");
    const auto dParams = upload(device, arrays.params, "the resonance parameters");
    const auto dChannels = upload(device, arrays.channels, "the resonance channels");
    const auto dAmpOffsets = upload(device, ampOffsets.at(g), "the amplitude offsets");
    const auto dEvOffsets = upload(device, evOffsets.at(g), "the event offsets");
    computeResonanceColumns(amps[g], vertexKinematics[g], static_cast<int>(termMomenta.size()),
                            deviceSLCombs[g], deviceLineShapeGroups[g], nLineShapeGroups, slAmps[g], dRes.get(),
                            static_cast<int>(arrays.records.size()), dParams.get(), dChannels.get(), decayNodes[g],
                            static_cast<int>(decayNodesHost.size()), nEv, static_cast<int>(nSLCombs),
                            static_cast<int>(nPolarizations), dAmpOffsets.get(), dEvOffsets.get(),
                            static_cast<int>(ampOffsets.at(g).size()), nAmps, ampOffset, d);
  }
}

}  // namespace ornex
