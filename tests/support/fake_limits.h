#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nbx/limits_library.h"
#include "nbx/records.h"

namespace zr::test {

/// One reading of FakeLimitsLibrary: records, or a failure.
struct FakeReading {
  std::vector<nbx::ZrUserStat> stats;
  bool init_fails = false;
  bool disabled = false;  // with init_fails: limiting switched off
  int init_errno = 0;     // with init_fails and not disabled
  int32_t get_limits_result = 0;
};

/// The limits library in memory, for unit tests and benchmarks. Serves
/// `readings` in order, one per Open; once they are used up the last one
/// repeats (unless `repeat_last` is off; nothing to serve: a reading without
/// records). Counts handles so that tests can prove each one is released, and
/// remembers the selectors asked for. A reading's records are handed over one
/// by one from where they lie; none is copied beforehand. Thread-safe, except
/// that the public members are set while no reading runs.
class FakeLimitsLibrary final : public nbx::LimitsLibrary {
 public:
  FakeLimitsLibrary() = default;
  explicit FakeLimitsLibrary(std::vector<FakeReading> initial)
      : readings(std::make_move_iterator(initial.begin()), std::make_move_iterator(initial.end())) {
  }

  /// Readings not yet served, first one next.
  std::deque<FakeReading> readings;
  /// The library's description of an error number; the system's text unless
  /// a test words it otherwise.
  std::function<std::string(int err)> describe = [](int err) { return std::strerror(err); };
  /// Off: a reading is dropped once its handle is closed, as a benchmark's
  /// feed of prepared readings wants.
  bool repeat_last = true;

  nbx::NbxHandle Open(nbx::LimitsError& error) override {
    std::lock_guard lock(mu_);
    ++inits_;
    if (!readings.empty()) {
      last_ = std::make_shared<const FakeReading>(std::move(readings.front()));
      readings.pop_front();
    }
    if (!last_) last_ = std::make_shared<const FakeReading>();
    std::shared_ptr<const FakeReading> reading = last_;
    if (!repeat_last) last_.reset();
    if (reading->init_fails) {
      if (reading->disabled) {
        error = {nbx::LimitsError::Kind::kDisabled, 0, {}};
      } else {
        error = {nbx::LimitsError::Kind::kInit, reading->init_errno, describe(reading->init_errno)};
      }
      return nullptr;
    }
    auto handle = std::make_unique<Handle>(Handle{std::move(reading)});
    nbx::NbxHandle address = handle.get();
    open_[address] = std::move(handle);
    ++opened_;
    return address;
  }

  std::optional<nbx::LimitsError> Read(nbx::NbxHandle handle, int32_t selector,
                                       nbx::RecordSink& sink) override {
    std::shared_ptr<const FakeReading> reading;
    {
      std::lock_guard lock(mu_);
      selectors_.push_back(selector);
      reading = open_.at(handle)->reading;  // throws for a handle not open
    }
    if (const int32_t result = reading->get_limits_result; result != 0) {
      return nbx::LimitsError{nbx::LimitsError::Kind::kGetLimits, result, describe(result)};
    }
    sink.Expect(reading->stats.size());
    for (const nbx::ZrUserStat& stored : reading->stats) {
      nbx::ZrUserStat record = stored;
      sink.Take(record);
    }
    return std::nullopt;
  }

  void Close(nbx::NbxHandle handle) noexcept override {
    std::lock_guard lock(mu_);
    if (open_.erase(handle) != 0) ++freed_;
  }

  /// Calls of Open, successful or not.
  size_t inits() const {
    std::lock_guard lock(mu_);
    return inits_;
  }
  /// Handles given out.
  int opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  /// Handles given out and closed.
  int freed() const {
    std::lock_guard lock(mu_);
    return freed_;
  }
  /// Handles given out and not closed yet.
  size_t open_handles() const {
    std::lock_guard lock(mu_);
    return open_.size();
  }
  /// The selector of every Read, in order.
  std::vector<int32_t> selectors() const {
    std::lock_guard lock(mu_);
    return selectors_;
  }

 private:
  struct Handle {
    std::shared_ptr<const FakeReading> reading;
  };

  mutable std::mutex mu_;
  std::shared_ptr<const FakeReading> last_;
  std::map<nbx::NbxHandle, std::unique_ptr<Handle>> open_;
  size_t inits_ = 0;
  int opened_ = 0;
  int freed_ = 0;
  std::vector<int32_t> selectors_;
};

}  // namespace zr::test
