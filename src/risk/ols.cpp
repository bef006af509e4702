#include "risk/ols.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace kd::risk {
namespace {

// A pivot below this magnitude marks the system as singular.
constexpr double kSingularPivot = 1e-300;

// A row-major matrix in one block, so that a system too large for memory fails as one
// allocation up front instead of row by row while it is being filled.
class Matrix {
 public:
  Matrix(std::size_t rows, std::size_t cols) : cols_(cols) {
    if (cols != 0 && rows > data_.max_size() / cols) throw std::bad_alloc();
    data_.resize(rows * cols);
  }
  double* row(std::size_t i) noexcept { return data_.data() + i * cols_; }
  double& at(std::size_t i, std::size_t j) noexcept { return data_[i * cols_ + j]; }

 private:
  std::size_t cols_;
  std::vector<double> data_;
};

}  // namespace

std::optional<std::vector<double>> ols_fit(std::span<const double> y,
                                           std::span<const std::span<const double>> columns) {
  const std::size_t c = columns.size();
  const std::size_t rows = c + 1;
  const std::size_t last = c + 1;  // the right-hand side column
  Matrix a(rows, c + 2);
  const std::size_t t_count = y.size();

  // Row 0: [T, sum x_1, ..., sum x_c, sum y]; row k: [sum x_k, sum x_k x_1, ..., sum x_k y].
  double ones = 0.0;
  for (std::size_t t = 0; t < t_count; ++t) ones += 1.0;
  a.at(0, 0) = ones;
  double sy = 0.0;
  for (std::size_t t = 0; t < t_count; ++t) sy += y[t];
  a.at(0, last) = sy;
  for (std::size_t k = 0; k < c; ++k) {
    const std::span<const double> xk = columns[k];
    double sx = 0.0;
    for (std::size_t t = 0; t < t_count; ++t) sx += xk[t];
    a.at(0, k + 1) = sx;
    a.at(k + 1, 0) = sx;
    for (std::size_t j = 0; j < c; ++j) {
      const std::span<const double> xj = columns[j];
      double s = 0.0;
      for (std::size_t t = 0; t < t_count; ++t) s += xk[t] * xj[t];
      a.at(k + 1, j + 1) = s;
    }
    double sxy = 0.0;
    for (std::size_t t = 0; t < t_count; ++t) sxy += xk[t] * y[t];
    a.at(k + 1, last) = sxy;
  }

  for (std::size_t l = 0; l < rows; ++l) {
    std::size_t p = l;
    for (std::size_t i = l + 1; i < rows; ++i) {
      if (std::fabs(a.at(i, l)) >= std::fabs(a.at(p, l))) p = i;  // a later row wins a tie
    }
    if (std::fabs(a.at(p, l)) < kSingularPivot) return std::nullopt;
    if (p != l) std::swap_ranges(a.row(l), a.row(l) + c + 2, a.row(p));
    const double* pivot_row = a.row(l);
    for (std::size_t i = 0; i < rows; ++i) {
      if (i == l) continue;
      double* ri = a.row(i);
      const double f = ri[l] / pivot_row[l];
      for (std::size_t j = l; j <= last; ++j) ri[j] = ri[j] - pivot_row[j] * f;
    }
  }

  std::vector<double> coef;
  coef.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) coef.push_back(a.at(i, last) / a.at(i, i));
  return coef;
}

}  // namespace kd::risk
