// The inverse standard normal distribution function: Wichura's algorithm PPND16, from
//   M. J. Wichura (1988), "Algorithm AS 241: The Percentage Points of the Normal Distribution",
//   Journal of the Royal Statistical Society, Series C (Applied Statistics) 37(3), 477-484.
// Three rational approximations of degree 7 over degree 7 with the published double-precision
// coefficients (accurate to about 1 part in 10^16); the denominators have constant term 1.
#include <cmath>

#include "risk/engine.hpp"

namespace kd::risk {
namespace {

// |p - 0.5| up to this uses the central set; beyond it r = sqrt(-ln(min(p, 1 - p))) decides.
constexpr double kSplit1 = 0.425;
constexpr double kSplit2 = 5.0;
constexpr double kConst1 = 0.180625;  // 0.425^2
constexpr double kConst2 = 1.6;

// Central set, for |p - 0.5| <= 0.425 (AS 241 hash sum AB 55.88319 28806 14901 4439).
constexpr double kA[8] = {3.3871328727963666080e0,  1.3314166789178437745e+2, 1.9715909503065514427e+3,
                          1.3731693765509461125e+4, 4.5921953931549871457e+4, 6.7265770927008700853e+4,
                          3.3430575583588128105e+4, 2.5090809287301226727e+3};
constexpr double kB[8] = {1.0,
                          4.2313330701600911252e+1,
                          6.8718700749205790830e+2,
                          5.3941960214247511077e+3,
                          2.1213794301586595867e+4,
                          3.9307895800092710610e+4,
                          2.8729085735721942674e+4,
                          5.2264952788528545610e+3};

// Intermediate set, for r <= 5 (hash sum CD 49.33206 50330 16102 89036).
constexpr double kC[8] = {1.42343711074968357734e0,  4.63033784615654529590e0, 5.76949722146069140550e0,
                          3.64784832476320460504e0,  1.27045825245236838258e0, 2.41780725177450611770e-1,
                          2.27238449892691845833e-2, 7.74545014278341407640e-4};
constexpr double kD[8] = {1.0,
                          2.05319162663775882187e0,
                          1.67638483018380384940e0,
                          6.89767334985100004550e-1,
                          1.48103976427480074590e-1,
                          1.51986665636164571966e-2,
                          5.47593808499534494600e-4,
                          1.05075007164441684324e-9};

// Tail set, for r > 5, that is p below about 1.4e-11 or above 1 - 1.4e-11 (hash sum EF 47.52583
// 31754 92896 71629).
constexpr double kE[8] = {6.65790464350110377720e0,  5.46378491116411436990e0,  1.78482653991729133580e0,
                          2.96560571828504891230e-1, 2.65321895265761230930e-2, 1.24266094738807843860e-3,
                          2.71155556874348757815e-5, 2.01033439929228813265e-7};
constexpr double kF[8] = {1.0,
                          5.99832206555887937690e-1,
                          1.36929880922735805310e-1,
                          1.48753612908506148525e-2,
                          7.86869131145613259100e-4,
                          1.84631831751005468180e-5,
                          1.42151175831644588870e-7,
                          2.04426310338993978564e-15};

// Horner's scheme from the highest coefficient down.
double poly7(const double (&c)[8], double x) noexcept {
  double v = c[7];
  for (int i = 6; i >= 0; --i) v = v * x + c[i];
  return v;
}

}  // namespace

double inverse_normal_cdf(double p) noexcept {
  const double q = p - 0.5;
  if (std::fabs(q) <= kSplit1) {
    const double r = kConst1 - q * q;
    return q * poly7(kA, r) / poly7(kB, r);
  }
  // No special case for p <= 0 or p >= 1: the logarithm and the square root make them NaN.
  double r = q < 0.0 ? p : 1.0 - p;
  r = std::sqrt(-std::log(r));
  double z;
  if (r <= kSplit2) {
    r = r - kConst2;
    z = poly7(kC, r) / poly7(kD, r);
  } else {
    r = r - kSplit2;
    z = poly7(kE, r) / poly7(kF, r);
  }
  return q < 0.0 ? -z : z;
}

}  // namespace kd::risk
