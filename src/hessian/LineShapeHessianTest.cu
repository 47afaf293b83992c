// The line-shape Hessian self-test: the relativistic Breit-Wigner evaluated on the host with derivative numbers in
// the nominal mass and width, exposing to Python the derivatives the resonance-parameter Hessian is built from.

#include <ATen/ATen.h>

#include "amplitudes/AmpCalc.h"
#include "analysis/Analysis.h"
#include "physics/LineShapes.h"

namespace ornex {

void AmpCalc::testBWRHessian(double m, double m0, double g0, int L, double q, double q0, double d, double* out) {
  using Number = Var<double, 2, true>;
  const Number vm(m);
  Number vm0(m0);
  Number vg0(g0);
  const Number vq(q);
  const Number vq0(q0);
  vm0.grad[0] = 1.0;
  vg0.grad[1] = 1.0;
  const ComplexVar<double, 2, true> r = BWR(vm, vm0, vg0, L, vq, vq0, d);
  const Number* parts[2] = {&r.re, &r.im};
  for (int k = 0; k < 2; ++k) {
    out[k] = parts[k]->value;
    out[2 + 2 * k] = parts[k]->grad[0];
    out[3 + 2 * k] = parts[k]->grad[1];
    out[6 + 3 * k] = parts[k]->hess[0][0];
    out[7 + 3 * k] = parts[k]->hess[0][1];
    out[8 + 3 * k] = parts[k]->hess[1][1];
  }
}

at::Tensor analysis::testBWRHessian(double m, double m0, double g0, int L, double q, double q0, double d) const {
  at::Tensor out = at::empty({12}, at::kDouble);
  AmpCalc::testBWRHessian(m, m0, g0, L, q, q0, d, out.data_ptr<double>());
  return out;
}

}  // namespace ornex
