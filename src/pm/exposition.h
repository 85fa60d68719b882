#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pm/families.h"

namespace zr::pm {

/// Returns the label text of a series as the exposition writes it:
/// `{gid="..",uid="..",user=".."}`, label names sorted, values escaped. Pure.
std::string LabelText(const std::string& user, const std::string& uid, const std::string& gid);

/// Writes the families and series it visits as text exposition (format
/// 0.0.4), handing the text to `sink` in pieces of about 64 KiB. Finish hands
/// over the rest. Not thread-safe; one per exposition.
class TextExposition final : public SeriesVisitor {
 public:
  explicit TextExposition(const std::function<void(std::string_view)>& sink);

  void Family(const FamilyDef& family) override;
  void Sample(const FamilyDef& family, std::string_view label_text, std::span<const Label> labels,
              double value) override;
  /// Hands what is left to the sink.
  void Finish();

 private:
  const std::function<void(std::string_view)>& sink_;
  std::string out_;
};

}  // namespace zr::pm
