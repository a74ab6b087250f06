#include "system/progress_report.hpp"

namespace tessel::detail {

namespace {

thread_local ProgressScope* current = nullptr;

constexpr std::chrono::milliseconds report_interval{250};

}  // namespace

ProgressScope::ProgressScope(const ProgressCallback& callback)
    : callback_(callback), outer_(current), last_(std::chrono::steady_clock::now()) {
  current = this;
}

ProgressScope::~ProgressScope() { current = outer_; }

void report_progress(std::string_view phase, double fraction) {
  ProgressScope* scope = current;
  if (scope == nullptr || !scope->callback_) return;
  scope->last_ = std::chrono::steady_clock::now();
  scope->callback_(phase, fraction);
}

bool progress_due() {
  const ProgressScope* scope = current;
  return scope != nullptr && scope->callback_ &&
         std::chrono::steady_clock::now() - scope->last_ >= report_interval;
}

}  // namespace tessel::detail
