// The host build's chunk form of the column pass (its events four at a time, with a part-filled last four in most
// chunks) against the per-event kernel the CUDA build launches: the same complex64 columns, to the bit, at the
// start-up and along a walk of the resonance parameters, over the resonance-gradient cases (linked resonances,
// Flatte, nominal masses, identical particles; one and two devices).

#include <gtest/gtest.h>

#include <complex>
#include <vector>

#include "amplitudes/ResonanceColumns.h"
#include "support/ResonanceLikelihood.h"

namespace ornex {
namespace {

using namespace testing;

TEST(ResonanceColumns, ChunkFormWritesTheColumnsOfThePerEventKernel) {
  for (const GradientCase& c : gradientCases()) {
    SCOPED_TRACE(c.name);
    host::setDeviceCount(c.devices);
    {
      const std::vector<int> sizes = {530, 270, 390};
      setColumnChunkFormEnabled(false);
      Likelihood perEvent(c, sizes, 29);
      setColumnChunkFormEnabled(true);
      Likelihood chunked(c, sizes, 29);
      const auto startColumns = perEvent.storedColumns();
      EXPECT_EQ(chunked.storedColumns(), startColumns);
      const std::vector<double> start = chunked.initialTheta();
      std::vector<double> up = start, down = start;
      for (double& x : up) x *= 1.05;
      for (double& x : down) x *= 0.96;
      for (const std::vector<double>& theta : {up, down, start}) {
        setColumnChunkFormEnabled(false);
        perEvent.recompute(theta, false);
        setColumnChunkFormEnabled(true);
        chunked.recompute(theta, false);
        const auto columns = perEvent.storedColumns();
        EXPECT_EQ(chunked.storedColumns(), columns);
        EXPECT_EQ(columns == startColumns, theta == start);
      }
    }
    host::setDeviceCount(1);
  }
}

}  // namespace
}  // namespace ornex
