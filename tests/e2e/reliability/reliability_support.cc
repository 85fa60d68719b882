#include "reliability_support.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sys/stat.h>

#include <thread>

namespace zr::test {

Saves SavesOf(const std::string& db_path, const std::string& table, const std::string& id_column) {
  SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
  db.setBusyTimeout(5000);
  SQLite::Statement query(
      db, "SELECT time, count(*), sum(" + id_column + ") FROM " + table + " GROUP BY time");
  Saves saves;
  while (query.executeStep()) {
    saves[query.getColumn(0).getInt64()] = {query.getColumn(1).getInt64(),
                                            query.getColumn(2).getInt64()};
  }
  return saves;
}

void SeedLoadStats(const std::string& db_path, int64_t now_us, int minutes, int users,
                   uint32_t first_uid, int cpu, int nproc) {
  SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
  db.setBusyTimeout(5000);
  SQLite::Transaction tx(db);
  SQLite::Statement insert(db,
                           "INSERT INTO load_stats (uid, time, cpu, nproc) VALUES (?, ?, ?, ?)");
  for (int m = 0; m < minutes; ++m) {
    for (int u = 0; u < users; ++u) {
      insert.bind(1, static_cast<int64_t>(first_uid) + u);
      insert.bind(2, now_us - (minutes - m) * int64_t{60'000'000});
      insert.bind(3, cpu);
      insert.bind(4, nproc);
      insert.exec();
      insert.reset();
    }
  }
  tx.commit();
}

std::string IntegrityOf(const std::string& db_path) {
  SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
  db.setBusyTimeout(5000);
  std::string out;
  SQLite::Statement query(db, "PRAGMA integrity_check");
  while (query.executeStep()) out += (out.empty() ? "" : "\n") + query.getColumn(0).getString();
  return out;
}

std::string BusyFixture(int users, int readings, uint32_t first_uid) {
  std::string text;
  text.reserve(static_cast<size_t>(users) * static_cast<size_t>(readings) * 64);
  for (int r = 1; r <= readings; ++r) {
    if (r > 1) text += "---\n";
    const std::string now = std::to_string(int64_t{r} * 5'000'000);
    const std::string cpu = std::to_string(int64_t{r} * 1'000'000);
    for (int u = 0; u < users; ++u) {
      text += "zrus_id=" + std::to_string(first_uid + static_cast<uint32_t>(u)) +
              " zr_cpu=100 zru_nproc=2 zru_now=" + now + " zru_cpu=" + cpu + "\n";
    }
  }
  return text;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool WaitForPath(const std::string& path, std::chrono::milliseconds timeout, bool exists) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (PathExists(path) != exists) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zr::test
