#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace zr::toolbelt {

/// Which sign an integer text may start with.
enum class Signs {
  kNone,       // digits only
  kMinus,      // an optional '-'
  kPlusMinus,  // an optional '+' or '-'
};

/// Why a text was not taken as an integer.
enum class IntegerError {
  kNone,    // taken
  kSyntax,  // not one optional sign followed by digits and nothing else
  kRange,   // well formed, but outside the type's range
};

/// The signs a type takes unless the caller says otherwise: none for an
/// unsigned type, '+' or '-' for a signed one.
template <std::integral T>
inline constexpr Signs kDefaultSigns = std::is_signed_v<T> ? Signs::kPlusMinus : Signs::kNone;

/// Reads the whole of `text` as one integer of type T in `base` (2 to 36):
/// at most one sign that `signs` allows, then one or more digits of the base,
/// and nothing else (no blanks, no second sign, no "0x"). Sets `value` only
/// when it returns kNone. An unsigned type never takes '-'. Pure.
template <std::integral T>
IntegerError ParseInteger(std::string_view text, T& value, Signs signs = kDefaultSigns<T>,
                          int base = 10) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    const bool allowed =
        negative ? signs != Signs::kNone && std::is_signed_v<T> : signs == Signs::kPlusMinus;
    if (!allowed) return IntegerError::kSyntax;
    digits.remove_prefix(1);
  }
  // from_chars takes a '-' of its own for signed types; one sign is all a
  // text may carry, so what follows the sign must start with a digit.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') {
    return IntegerError::kSyntax;
  }
  const char* const first = negative ? digits.data() - 1 : digits.data();
  const char* const last = digits.data() + digits.size();
  T parsed{};
  const auto [end, ec] = std::from_chars(first, last, parsed, base);
  if (end != last) return IntegerError::kSyntax;
  if (ec == std::errc::result_out_of_range) return IntegerError::kRange;
  if (ec != std::errc()) return IntegerError::kSyntax;
  value = parsed;
  return IntegerError::kNone;
}

/// ParseInteger for callers that need no reason: the value, or nullopt. Pure.
template <std::integral T>
std::optional<T> ParseIntegerText(std::string_view text, Signs signs = kDefaultSigns<T>,
                                  int base = 10) {
  T value{};
  if (ParseInteger(text, value, signs, base) != IntegerError::kNone) return std::nullopt;
  return value;
}

}  // namespace zr::toolbelt
