// Second derivatives of the likelihood in the free resonance parameters.

#include <stdexcept>
#include <vector>

#include "amplitudes/AmpCalc.h"

namespace ornex {

void AmpCalc::computeUnifiedHessian(const std::vector<int>&, double*, int, const std::vector<int>&, double,
                                    const std::vector<const float2*>&, const std::vector<const float2*>&, int,
                                    const std::vector<const double*>&, double*, double*, double*, double*, double*,
                                    double*, double) {
  if (nFreeResParams() == 0 || empty()) return;
  throw std::logic_error("second derivatives in resonance parameters are not available yet");
}

}  // namespace ornex
