// The internal rate of return of a list of cash flows, on an even period grid (`irr`) or on real
// dates with the Actual/365 convention (`xirr`, and the money-weighted return of the fund
// functions).
//
// The root finder takes no guess: it evaluates the net present value on a fixed grid of log-growth
// values, brackets every sign change, refines each bracket by bisection, and refuses flows with no
// root or with several. Which flows are refused is therefore decided by the grid, and stays the same
// from one release to the next.
//
// Flows are seen from the investor: money paid in is negative, money received positive.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "portfolio/args.hpp"

namespace kd::portfolio {

// The rate per 365 days at which the dated flows have a net present value of zero. The two lists
// are paired up to the shorter of them; the first day is the reference date, and flows dated
// before it are discounted forward. Day numbers may be anywhere in their range.
Result<double> xirr_solve(std::span<const DayNumber> days, std::span<const double> flows);

// The rate per period at which flows[t], paid at period t, have a net present value of zero.
Result<double> irr_solve(std::span<const double> flows);

// The pieces of the root finder, for the tests.
namespace irr_grid {

// Log-growth x_k for k = 0..kLast, from -5 to 5 in steps of 1/200: rates from e^-5 - 1 (about
// -99.3 %) to e^5 - 1 (about 14741 %).
inline constexpr int kLast = 2000;
double point(int k) noexcept;

// The discount factor's base at log-growth x: the rate e^x - 1 first, then one added back, so
// that it is the growth factor of the rate the answer reports.
double base(double x) noexcept;

}  // namespace irr_grid

}  // namespace kd::portfolio
