/*
 * Times a database statement and reports it unless the connection is silent: a normal return that
 * took over 200 ms is reported as slow, while an exception is reported as a failure and rethrown.
 */
#pragma once

#include <chrono>
#include <exception>
#include <utility>

namespace zr::store {

template <class F>
decltype(auto) Database::Timed(std::string_view sql_text, F&& body) {
  const auto start = std::chrono::steady_clock::now();
  struct Reporter {
    const Database& db;
    std::string_view sql;
    std::chrono::steady_clock::time_point start;
    // Comparing this count with the one at destruction shows whether the body threw, so a failed
    // statement is never reported as slow as well.
    int uncaught = std::uncaught_exceptions();
    ~Reporter() {
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      if (std::uncaught_exceptions() > uncaught) return;  // reported by the catch below
      if (ms > 200.0) db.reportSlow(sql, ms);
    }
  } reporter{*this, sql_text, start};
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    reportFailure(sql_text, e.what());
    throw;
  }
}

}  // namespace zr::store
