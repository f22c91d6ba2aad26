#include "thread_start.h"

#include <mutex>

namespace orvex {
namespace {

// The starts still to let through before refusing, and how many to refuse then.
struct RefusalPlan {
  std::mutex mutex;
  int toAllow = 0;
  int toRefuse = 0;
};

RefusalPlan& Plan() {
  static RefusalPlan plan;  // trivially destroyed: safe while threads run at exit
  return plan;
}

}  // namespace

bool ThreadStartRefusedForTest() {
  RefusalPlan& plan = Plan();
  std::lock_guard<std::mutex> guard(plan.mutex);
  if (plan.toRefuse == 0) return false;
  if (plan.toAllow > 0) {
    --plan.toAllow;
    return false;
  }
  --plan.toRefuse;
  return true;
}

void FailThreadStarts(int count, int after) {
  RefusalPlan& plan = Plan();
  std::lock_guard<std::mutex> guard(plan.mutex);
  plan.toRefuse = count > 0 ? count : 0;
  plan.toAllow = after > 0 ? after : 0;
}

}  // namespace orvex
