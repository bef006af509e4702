/*
 * Keeps one lender pointer per thread; a LenderScope saves the one it replaces and restores it, so
 * scopes nest.
 */
#include "common/lent_buffers.hpp"

namespace kd {

namespace {
thread_local BufferLender* t_lender = nullptr;
}  // namespace

BufferLender* current_lender() noexcept { return t_lender; }

LenderScope::LenderScope(BufferLender* lender) noexcept : previous_(t_lender) { t_lender = lender; }

LenderScope::~LenderScope() { t_lender = previous_; }

}  // namespace kd
