#include "thread_start.h"

#include <atomic>
#include <cstdint>

namespace orvex {
namespace {

// The refusal plan in one word, so that taking a start from it needs no lock: the low half
// counts the starts still to let through first, the high half the starts to refuse then.
std::atomic<std::uint64_t> refusalPlan{0};

constexpr std::uint64_t PlanOf(std::uint32_t toRefuse, std::uint32_t toAllow) {
  return std::uint64_t{toRefuse} << 32 | toAllow;
}

}  // namespace

bool ThreadStartRefusedForTest() {
  std::uint64_t plan = refusalPlan.load(std::memory_order_relaxed);
  for (;;) {
    const auto toRefuse = static_cast<std::uint32_t>(plan >> 32);
    const auto toAllow = static_cast<std::uint32_t>(plan);
    if (toRefuse == 0) return false;
    const std::uint64_t next = toAllow > 0 ? PlanOf(toRefuse, toAllow - 1) : PlanOf(toRefuse - 1, 0);
    if (refusalPlan.compare_exchange_weak(plan, next, std::memory_order_relaxed)) return toAllow == 0;
  }
}

void FailThreadStarts(int count, int after) {
  const auto toRefuse = static_cast<std::uint32_t>(count > 0 ? count : 0);
  const auto toAllow = static_cast<std::uint32_t>(after > 0 ? after : 0);
  refusalPlan.store(PlanOf(toRefuse, toAllow), std::memory_order_relaxed);
}

}  // namespace orvex
