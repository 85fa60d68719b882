/*
 * Implements Limit, an optional soft and hard pair behind a mutex: each read and write takes the
 * lock, and copying locks the source, and for assignment both sides, so a pair is never read
 * half-written.
 */
#include "fsquota/limits.h"

namespace zr::fsquota {

Limit::Limit(std::optional<uint64_t> soft, std::optional<uint64_t> hard)
    : soft_(soft), hard_(hard) {}

Limit::Limit(const Limit& other) {
  std::lock_guard lock(other.mu_);
  soft_ = other.soft_;
  hard_ = other.hard_;
}

Limit& Limit::operator=(const Limit& other) {
  // This check comes first because locking the same std::mutex twice from one thread is undefined.
  if (this != &other) {
    std::scoped_lock lock(mu_, other.mu_);
    soft_ = other.soft_;
    hard_ = other.hard_;
  }
  return *this;
}

Limit::Values Limit::getValues() const {
  std::lock_guard lock(mu_);
  return Values{hard_.value_or(0), soft_.value_or(0), hard_.has_value() || soft_.has_value()};
}

uint64_t Limit::GetHard() const { return getValues().hard; }

uint64_t Limit::GetSoft() const { return getValues().soft; }

std::optional<uint64_t> Limit::Soft() const {
  std::lock_guard lock(mu_);
  return soft_;
}

std::optional<uint64_t> Limit::Hard() const {
  std::lock_guard lock(mu_);
  return hard_;
}

void Limit::Set(std::optional<uint64_t> soft, std::optional<uint64_t> hard) {
  std::lock_guard lock(mu_);
  soft_ = soft;
  hard_ = hard;
}

}  // namespace zr::fsquota
