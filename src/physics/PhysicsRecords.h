#pragma once
// The small records every subsystem passes around. Those that cross to the device (LorentzVector, SL,
// DecayNode, DeviceMomenta, DeviceResonance) are plain, naturally aligned, trivially copyable aggregates,
// copied byte for byte into device memory; host and device code compile this one definition.
//
// Spins are stored as the multiplicity 2J+1, the spin of a spin-orbit coupling as 2S+1, parities as +1 or -1,
// helicities doubled.

#include <string>
#include <type_traits>
#include <vector>

#include "Backend.h"

namespace ornex {

/// A four-vector (E, px, py, pz) of doubles, in natural units (GeV).
struct LorentzVector {
  double E;
  double px;
  double py;
  double pz;

  __host__ __device__ LorentzVector() : E(0.0), px(0.0), py(0.0), pz(0.0) {}
  __host__ __device__ LorentzVector(double E_, double px_, double py_, double pz_) : E(E_), px(px_), py(py_), pz(pz_) {}

  /// Component-wise sum; builds a mother's momentum from its daughters.
  __host__ __device__ LorentzVector operator+(const LorentzVector& o) const {
    return LorentzVector(E + o.E, px + o.px, py + o.py, pz + o.pz);
  }
};

/// One particle of the configuration, or a placeholder made by the decay-model expansion (host only).
struct Particle {
  std::string name;                ///< name as written in the configuration
  int J;                           ///< spin as 2J+1
  int P;                           ///< parity, +1 or -1
  double mass;                     ///< configured mass; -1.0 for placeholders
  std::string identicalGroup;      ///< "identical<k>" when in an identical-particle group, else empty
  std::vector<int> polarization;   ///< allowed helicities, doubled (2 lambda); empty = unpolarized
  std::vector<std::string> tex;    ///< TeX labels for legends

  /// Half-integer spin: the multiplicity 2J+1 is even.
  bool is_fermion() const { return (J - 1) % 2 != 0; }
  bool is_polarized() const { return !polarization.empty(); }
};

/// One spin-orbit coupling of a two-body vertex: total daughter spin as 2S+1 and orbital L (not doubled).
struct SL {
  int S;
  int L;

  SL() = default;
  __host__ __device__ SL(int S_, int L_) : S(S_), L(L_) {}
};

/// One vertex of a decay topology, as the kernels see it. Indices refer to the topology's particle index;
/// a mass of -1.0 means "not given".
struct DecayNode {
  int motherIndex;
  int daughter1Index;
  int daughter2Index;
  double motherMass;
  double daughter1Mass;
  double daughter2Mass;

  DecayNode()
      : motherIndex(0), daughter1Index(0), daughter2Index(0), motherMass(-1.0), daughter1Mass(-1.0),
        daughter2Mass(-1.0) {}
};

/// The event momenta of one device. `momenta` holds nEvents x nParticles four-vectors, event-major:
/// particle k of event e is element e * nParticles + k, in the topology's particle order.
/// The record itself lives in device memory; the array is owned by the topology object.
struct DeviceMomenta {
  LorentzVector* momenta;
  int nEvents;
  int nParticles;

  DeviceMomenta() : momenta(nullptr), nEvents(0), nParticles(0) {}

  /// The momentum of `particle` in `event`, or the zero four-vector when either index is out of range
  /// (no memory is read then).
  __device__ LorentzVector getMomentum(int event, int particle) const {
    if (event < 0 || event >= nEvents || particle < 0 || particle >= nParticles) return LorentzVector();
    return momenta[static_cast<long long>(event) * nParticles + particle];
  }
};

/// One resonance of a resonance combination, as the kernels see it. It travels with two flat double arrays
/// built in the same pass: the parameters (resonance r owns [paramOffset, paramOffset + nParams)) in the model's
/// canonical order, and the channels as (ma, mb) pairs (channel c at channelOffset + 2c and + 2c + 1).
/// Offsets are running totals over the resonances written before.
struct DeviceResonance {
  int modelType;      ///< line-shape model: 0 BWR, 1 BW, 2 ONE, 3 Flatte
  int particleIndex;  ///< topology index of the particle the resonance replaces
  int J;              ///< spin as 2J+1
  int P;              ///< parity
  int nParams;
  int paramOffset;
  int nChannels;
  int channelOffset;  ///< counted in doubles
};

static_assert(std::is_trivially_copyable<LorentzVector>::value, "LorentzVector must be trivially copyable");
static_assert(std::is_trivially_copyable<SL>::value, "SL must be trivially copyable");
static_assert(std::is_trivially_copyable<DecayNode>::value, "DecayNode must be trivially copyable");
static_assert(std::is_trivially_copyable<DeviceMomenta>::value, "DeviceMomenta must be trivially copyable");
static_assert(std::is_trivially_copyable<DeviceResonance>::value, "DeviceResonance must be trivially copyable");
static_assert(sizeof(LorentzVector) == 32, "LorentzVector is four doubles");
static_assert(sizeof(DeviceResonance) == 32, "DeviceResonance is eight ints");

}  // namespace ornex
