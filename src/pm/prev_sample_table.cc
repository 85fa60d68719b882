/*
 * Keeps each label set's last usage record behind one mutex, so Exchange stores the new sample and
 * returns the prior one in a single locked step.
 */
#include "pm/prev_sample_table.h"

#include <utility>

namespace zr::pm {

nbx::LibZRUsage PrevSampleTable::Exchange(const std::string& key, const nbx::LibZRUsage& current) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = table_.try_emplace(key, current);
  // On a key's first sample, try_emplace has already stored `current`, and the returned
  // value-initialised record makes each counter's growth equal its whole current figure.
  if (inserted) return nbx::LibZRUsage{};
  return std::exchange(it->second, current);
}

std::optional<nbx::LibZRUsage> PrevSampleTable::Find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

size_t PrevSampleTable::Size() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

}  // namespace zr::pm
