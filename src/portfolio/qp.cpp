#include "portfolio/qp.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "common/fma_clones.hpp"

namespace kd::portfolio {
namespace {

// A pivot not above this fraction of the largest entry marks the system as singular.
constexpr double kRelativeSingular = 1e-13;
// Keeps the singular threshold positive for an all-zero matrix.
constexpr double kScaleFloor = 1e-300;
// Distance within which a start weight counts as sitting on its bound.
constexpr double kOnBound = 1e-12;
// A step no longer than this fraction of (1 + max |x|) counts as zero.
constexpr double kZeroStep = 1e-13;
// A held weight is released only when its multiplier is below -(1 + max |μ|) times this.
constexpr double kReleaseMultiplier = 1e-12;
// Residual below which a solution counts as converged.
constexpr double kConverged = 1e-9;

// max(acc, v) where a NaN v leaves acc as it is.
inline double max_ignoring_nan(double acc, double v) noexcept { return v > acc ? v : acc; }

// Largest |v| over the span, NaN ignored, starting from 0.
double max_abs(std::span<const double> v) noexcept {
  double m = 0.0;
  for (double e : v) m = max_ignoring_nan(m, std::fabs(e));
  return m;
}

// |cand| beats or ties the pivot found so far (a NaN is larger than every number).
inline bool pivot_at_least(double cand, double best) noexcept {
  return std::isnan(cand) || (!std::isnan(best) && cand >= best);
}

// The augmented system [K | r] of n rows in one row-major block of n x (n + 1).
class Augmented {
 public:
  explicit Augmented(std::size_t n) : n_(n) {
    if (n + 1 != 0 && n > data_.max_size() / (n + 1)) throw std::bad_alloc();
    data_.assign(n * (n + 1), 0.0);
  }
  std::size_t size() const noexcept { return n_; }
  double* row(std::size_t i) noexcept { return data_.data() + i * (n_ + 1); }
  double& at(std::size_t i, std::size_t j) noexcept { return data_[i * (n_ + 1) + j]; }

 private:
  std::size_t n_;
  std::vector<double> data_;
};

// dst_c = dst_c - src_c·f for every c: the elimination's row update, one column per vector lane.
KD_SIMD_CLONES void subtract_scaled(double* __restrict dst, const double* __restrict src, std::size_t count,
                                    double f) noexcept {
  for (std::size_t c = 0; c < count; ++c) dst[c] = dst[c] - src[c] * f;
}

// Gauss–Jordan elimination of the augmented system in place.
std::optional<Vector> eliminate(Augmented& a) {
  const std::size_t n = a.size();
  double scale = 0.0;
  for (std::size_t i = 0; i < n; ++i) scale = std::max(scale, max_abs({a.row(i), n}));
  const double tol = std::max(scale, kScaleFloor) * kRelativeSingular;

  for (std::size_t j = 0; j < n; ++j) {
    std::size_t p = j;
    for (std::size_t i = j + 1; i < n; ++i) {
      if (pivot_at_least(std::fabs(a.at(i, j)), std::fabs(a.at(p, j)))) p = i;
    }
    if (std::fabs(a.at(p, j)) <= tol) return std::nullopt;  // false for NaN: it passes
    if (p != j) std::swap_ranges(a.row(j) + j, a.row(j) + n + 1, a.row(p) + j);
    const double* pivot_row = a.row(j);
    const double pivot = pivot_row[j];
    for (std::size_t k = 0; k < n; ++k) {
      if (k == j) continue;
      double* rk = a.row(k);
      const double f = rk[j] / pivot;
      if (f == 0.0) continue;
      subtract_scaled(rk + j, pivot_row + j, n + 1 - j, f);
    }
  }

  Vector x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = a.at(i, n) / a.at(i, i);
  return x;
}

}  // namespace

std::int64_t total_order_key(double x) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits < 0 ? (bits ^ INT64_MAX) : bits;
}

double dot(std::span<const double> a, std::span<const double> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  double s = -0.0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

namespace {

// y_i = Σ_j M_ij·x_j for the first `rows` rows. Each sum is a chain of dependent additions, so
// eight rows are summed side by side, each in its own order, whenever all eight are at least as
// long as x.
void row_products(const Matrix& m, std::size_t rows, std::span<const double> x, double* y) noexcept {
  constexpr std::size_t kBlock = 8;
  const std::size_t len = x.size();
  std::size_t i = 0;
  for (; i + kBlock <= rows; i += kBlock) {
    bool full = true;
    for (std::size_t r = 0; r < kBlock; ++r) full = full && m[i + r].size() >= len;
    if (!full) {
      for (std::size_t r = 0; r < kBlock; ++r) y[i + r] = dot(m[i + r], x);
      continue;
    }
    const double* row[kBlock];
    double acc[kBlock];
    for (std::size_t r = 0; r < kBlock; ++r) {
      row[r] = m[i + r].data();
      acc[r] = -0.0;
    }
    for (std::size_t j = 0; j < len; ++j) {
      const double xj = x[j];
      for (std::size_t r = 0; r < kBlock; ++r) acc[r] += row[r][j] * xj;
    }
    for (std::size_t r = 0; r < kBlock; ++r) y[i + r] = acc[r];
  }
  for (; i < rows; ++i) y[i] = dot(m[i], x);
}

}  // namespace

Vector mat_vec(const Matrix& m, std::span<const double> x) {
  Vector y(m.size());
  row_products(m, m.size(), x, y.data());
  return y;
}

double quad_form(const Matrix& m, std::span<const double> x) { return dot(x, mat_vec(m, x)); }

std::optional<Vector> solve_linear(const Matrix& rows, std::span<const double> rhs) {
  const std::size_t n = rhs.size();
  Augmented a(n);
  const std::size_t used = std::min(rows.size(), n);
  for (std::size_t i = 0; i < used; ++i) {
    const Vector& r = rows[i];
    std::copy_n(r.begin(), std::min(r.size(), n), a.row(i));
  }
  for (std::size_t i = 0; i < n; ++i) a.at(i, n) = rhs[i];
  return eliminate(a);
}

std::optional<Matrix> invert_matrix(const Matrix& m, std::size_t n) {
  Matrix inv(n, Vector(n));
  Vector e(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    e[k] = 1.0;
    std::optional<Vector> z = solve_linear(m, e);
    e[k] = 0.0;
    if (!z) return std::nullopt;
    for (std::size_t j = 0; j < n; ++j) inv[j][k] = (*z)[j];
  }
  return inv;
}

Vector qp_gradient(const QpProblem& problem, std::span<const double> x) {
  const std::size_t n = std::min(problem.q.size(), problem.c.size());
  Vector g(n);
  row_products(problem.q, n, x, g.data());
  for (std::size_t i = 0; i < n; ++i) g[i] = g[i] + problem.c[i];
  return g;
}

std::optional<EqualityStep> solve_equality_qp(const QpProblem& problem, std::span<const double> x,
                                              const WorkingSet& working) {
  const std::size_t n = x.size();
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < n; ++i) {
    if (working[i] == kFree) free.push_back(i);
  }
  const std::size_t a = free.size();
  const std::size_t m = problem.a.size();
  const Vector g = qp_gradient(problem, x);

  Augmented k(a + m);
  for (std::size_t i = 0; i < a; ++i) {
    const Vector& qi = problem.q[free[i]];
    double* row = k.row(i);
    for (std::size_t j = 0; j < a; ++j) row[j] = qi[free[j]];
    for (std::size_t r = 0; r < m; ++r) {
      const double v = problem.a[r][free[i]];
      row[a + r] = v;
      k.at(a + r, i) = v;
    }
    row[a + m] = -g[free[i]];
  }
  std::optional<Vector> z = eliminate(k);
  if (!z) return std::nullopt;

  EqualityStep step{Vector(n, 0.0), Vector(z->begin() + static_cast<std::ptrdiff_t>(a), z->end())};
  for (std::size_t i = 0; i < a; ++i) step.p[free[i]] = (*z)[i];
  return step;
}

KktCheck kkt_multipliers(const QpProblem& problem, std::span<const double> x, const WorkingSet& working,
                         std::span<const double> lambda) {
  const std::size_t n = x.size();
  const Vector g = qp_gradient(problem, x);
  const double s = 1.0 + max_abs(g);

  KktCheck out{Vector(n, 0.0), 0.0};
  double worst = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double sum = -0.0;
    for (std::size_t k = 0; k < problem.a.size() && k < lambda.size(); ++k)
      sum += problem.a[k][i] * lambda[k];
    const double r = g[i] + sum;
    double violation = 0.0;
    switch (working[i]) {
      case kFree:
        violation = std::fabs(r);
        break;
      case kAtLower:
        out.mu[i] = r;
        // A weight fixed by equal bounds sits on both: its multiplier may take either sign.
        if (problem.upper[i] > problem.lower[i]) violation = max_ignoring_nan(0.0, -r);
        break;
      default:
        out.mu[i] = -r;
        violation = max_ignoring_nan(0.0, r);
        break;
    }
    worst = max_ignoring_nan(worst, violation);
  }
  double residual = worst / s;
  for (std::size_t k = 0; k < problem.a.size(); ++k) {
    const double bk = problem.b[k];
    residual = max_ignoring_nan(residual, std::fabs(dot(problem.a[k], x) - bk) / (std::fabs(bk) + 1.0));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double outside =
        max_ignoring_nan(max_ignoring_nan(0.0, problem.lower[i] - x[i]), x[i] - problem.upper[i]);
    residual = max_ignoring_nan(residual, outside);
  }
  out.residual = residual;
  return out;
}

Result<QpSolution> solve_qp(const QpProblem& problem, std::span<const double> x0) {
  const std::size_t n = x0.size();
  const Vector& lower = problem.lower;
  const Vector& upper = problem.upper;
  Vector x(x0.begin(), x0.end());

  WorkingSet working(n, kFree);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::fabs(x[i] - lower[i]) <= kOnBound && upper[i] > lower[i]) {
      working[i] = kAtLower;
    } else if (upper[i] > lower[i] && std::fabs(x[i] - upper[i]) <= kOnBound) {
      working[i] = kAtUpper;
    } else if (upper[i] == lower[i]) {
      working[i] = kAtLower;
    }
  }
  // A held weight that may leave the working set (equal bounds hold it for good).
  auto releasable = [&](std::size_t i) { return working[i] != kFree && upper[i] > lower[i]; };
  // The releasable weight with the smallest key in total order, lowest index on ties; n if none.
  auto smallest_releasable = [&](const Vector& key) {
    std::size_t best = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (releasable(i) && (best == n || total_order_key(key[i]) < total_order_key(key[best]))) best = i;
    }
    return best;
  };

  const std::uint64_t cap = 50 * static_cast<std::uint64_t>(n) + 100;
  std::uint64_t passes = 0;
  for (;;) {
    std::optional<EqualityStep> step = solve_equality_qp(problem, x, working);
    ++passes;
    if (!step) {
      const std::size_t r = smallest_releasable(qp_gradient(problem, x));
      if (r == n) {
        return DavivError::input_data("bài toán suy biến: không còn biến tự do thoả ràng buộc đẳng thức");
      }
      working[r] = kFree;
    } else if (max_abs(step->p) <= (1.0 + max_abs(x)) * kZeroStep) {
      KktCheck kkt = kkt_multipliers(problem, x, working, step->lambda);
      const std::size_t r = smallest_releasable(kkt.mu);
      if (r != n && kkt.mu[r] < -(1.0 + max_abs(kkt.mu)) * kReleaseMultiplier) {
        working[r] = kFree;
      } else {
        return QpSolution{std::move(x), passes, kkt.residual, kkt.residual < kConverged};
      }
    } else {
      const Vector& p = step->p;
      double alpha = 1.0;
      std::size_t blocking = n;
      double bound = 0.0;
      std::uint8_t state = kFree;
      for (std::size_t i = 0; i < n; ++i) {
        if (working[i] != kFree || p[i] == 0.0) continue;
        const bool down = p[i] < 0.0;
        const double limit = down ? lower[i] : upper[i];
        const double rho = (limit - x[i]) / p[i];
        if (rho < alpha) {
          alpha = std::max(rho, 0.0);
          blocking = i;
          bound = limit;
          state = down ? kAtLower : kAtUpper;
        }
      }
      for (std::size_t i = 0; i < n; ++i) x[i] = x[i] + p[i] * alpha;
      if (blocking != n) {
        x[blocking] = bound;
        working[blocking] = state;
      }
    }

    if (passes == cap) {
      std::optional<EqualityStep> last = solve_equality_qp(problem, x, working);
      const Vector lambda = last ? std::move(last->lambda) : Vector(problem.a.size(), 0.0);
      const double residual = kkt_multipliers(problem, x, working, lambda).residual;
      return QpSolution{std::move(x), cap, residual, false};
    }
  }
}

}  // namespace kd::portfolio
