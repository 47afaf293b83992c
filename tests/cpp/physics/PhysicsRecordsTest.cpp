/*
 * Checks the records that carry four-momenta, particle properties and decay masses. Momentum
 * lookup is tested inside a kernel: the test uploads its momenta and stores the device pointer in
 * a host DeviceMomenta, then readThroughDevice copies that record and the index lists over,
 * launches readMomentaKernel and fetches the results. The test keeps ownership of the momenta
 * buffer and may free it only after the read, because the copied record carries just the pointer.
 * The other tests run on the host alone.
 */
#include <gtest/gtest.h>

#include <vector>

#include "physics/PhysicsRecords.h"

namespace {

using ornex::DeviceMomenta;
using ornex::LorentzVector;

__global__ void readMomentaKernel(const DeviceMomenta* m, const int* events, const int* particles, int n,
                                  LorentzVector* out) {
  // One thread serves one pair; threads with an index of n or more must stay idle, as the buffers
  // hold only n entries.
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = m->getMomentum(events[i], particles[i]);
}

// Reads (event, particle) pairs through the device record, as the kernels do.
std::vector<LorentzVector> readThroughDevice(const DeviceMomenta& host, const std::vector<int>& events,
                                             const std::vector<int>& particles) {
  const int n = int(events.size());
  DeviceMomenta* dRecord = nullptr;
  int *dEvents = nullptr, *dParticles = nullptr;
  LorentzVector* dOut = nullptr;
  EXPECT_EQ(cudaMalloc(&dRecord, sizeof(DeviceMomenta)), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&dEvents, n * sizeof(int)), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&dParticles, n * sizeof(int)), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&dOut, n * sizeof(LorentzVector)), cudaSuccess);
  cudaMemcpy(dRecord, &host, sizeof(DeviceMomenta), cudaMemcpyHostToDevice);
  cudaMemcpy(dEvents, events.data(), n * sizeof(int), cudaMemcpyHostToDevice);
  cudaMemcpy(dParticles, particles.data(), n * sizeof(int), cudaMemcpyHostToDevice);
  // The launch has 1 x 64 threads, so a list of more than 64 pairs would leave the tail of dOut
  // unwritten.
  EXPECT_EQ(ORNEX_LAUNCH(readMomentaKernel, dim3(1), dim3(64), 0, dRecord, dEvents, dParticles, n, dOut), cudaSuccess);
  std::vector<LorentzVector> out(n);
  cudaMemcpy(out.data(), dOut, n * sizeof(LorentzVector), cudaMemcpyDeviceToHost);
  cudaFree(dRecord);
  cudaFree(dEvents);
  cudaFree(dParticles);
  cudaFree(dOut);
  return out;
}

// Exact comparison works because the tests use small integers and halves, which doubles represent
// without rounding.
void expectVector(const LorentzVector& v, double E, double px, double py, double pz) {
  EXPECT_EQ(v.E, E);
  EXPECT_EQ(v.px, px);
  EXPECT_EQ(v.py, py);
  EXPECT_EQ(v.pz, pz);
}

TEST(PhysicsRecords, MomentaAreEventMajorAndOutOfRangeReadsGiveZero) {
  const int nEvents = 3, nParticles = 2;
  std::vector<LorentzVector> momenta;
  // The energy 10e + k identifies each entry: event 2, particle 1 is stored at index 2 * 2 + 1 = 5
  // with E = 21.
  for (int e = 0; e < nEvents; ++e)
    for (int k = 0; k < nParticles; ++k) momenta.emplace_back(10.0 * e + k, 1.0, 2.0, 3.0);
  LorentzVector* dMomenta = nullptr;
  ASSERT_EQ(cudaMalloc(&dMomenta, momenta.size() * sizeof(LorentzVector)), cudaSuccess);
  cudaMemcpy(dMomenta, momenta.data(), momenta.size() * sizeof(LorentzVector), cudaMemcpyHostToDevice);
  DeviceMomenta record;
  record.momenta = dMomenta;
  record.nEvents = nEvents;
  record.nParticles = nParticles;

  // The last four pairs each break one bound. Pair (0, 2) matters most: its flat index 0 * 2 + 2 =
  // 2 lies inside the buffer and would return event 1's E = 10, so each index needs its own check.
  const auto out = readThroughDevice(record, {2, 1, 3, 0, -1, 0}, {1, 0, 0, -1, 0, 2});
  expectVector(out[0], 21.0, 1.0, 2.0, 3.0);
  expectVector(out[1], 10.0, 1.0, 2.0, 3.0);
  for (int i = 2; i < 6; ++i) expectVector(out[i], 0.0, 0.0, 0.0, 0.0);
  cudaFree(dMomenta);

  // A default record holds no events and points nowhere: every read is the zero vector.
  const auto empty = readThroughDevice(DeviceMomenta(), {0}, {0});
  expectVector(empty[0], 0.0, 0.0, 0.0, 0.0);
}

TEST(PhysicsRecords, SumIsComponentWiseInMemberOrder) {
  expectVector(LorentzVector(1, 2, 3, 4) + LorentzVector(0.5, -2, 0, 1), 1.5, 0.0, 3.0, 5.0);
  expectVector(LorentzVector(), 0.0, 0.0, 0.0, 0.0);
}

TEST(PhysicsRecords, ParticleSpinStatisticsAndPolarization) {
  ornex::Particle p;
  const struct {
    int multiplicity;
    bool fermion;
  } cases[] = {{1, false}, {2, true}, {3, false}, {4, true}};
  for (const auto& c : cases) {
    // J holds the multiplicity 2J+1, so an even value means half-integer spin, hence a fermion.
    p.J = c.multiplicity;
    EXPECT_EQ(p.is_fermion(), c.fermion) << "2J+1 = " << c.multiplicity;
  }
  EXPECT_FALSE(p.is_polarized());
  // A single entry of value 0 already counts as polarized: presence decides, not the value.
  p.polarization = {0};
  EXPECT_TRUE(p.is_polarized());
  EXPECT_TRUE(p.name.empty() && p.identicalGroup.empty() && p.tex.empty());
}

TEST(PhysicsRecords, DecayNodeMassesDefaultToUnknown) {
  const ornex::DecayNode node;
  // Zero could not serve as the default, since it is a valid mass for a massless particle.
  EXPECT_EQ(node.motherMass, -1.0);
  EXPECT_EQ(node.daughter1Mass, -1.0);
  EXPECT_EQ(node.daughter2Mass, -1.0);
}

}  // namespace
