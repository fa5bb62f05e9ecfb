// The raw SQLite ceiling for POST /api/categories: one connection inserting
// categories in a loop, one statement per transaction, with nothing around it.
//
// The file gets what the service gives its own: the same schema, the same open
// flags, and no pragma, so SQLite's defaults hold (rollback journal,
// synchronous FULL); the line printed names both, so a machine whose SQLite is
// built with other defaults shows it.
//
// Usage: sqlite_insert_loop DB_PATH SECONDS
// DB_PATH should not exist yet. Stops after SECONDS or 1,000,000 inserts and
// prints one line:
//   BENCH requests=N seconds=S rps=R p50_ms=A p99_ms=B errors=E journal=J synchronous=Y
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS categories (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL, alias TEXT NOT NULL UNIQUE)";
constexpr const char* kInsert = "INSERT INTO categories (name, alias) VALUES (?, ?)";
constexpr std::size_t kMaxInserts = 1'000'000;

std::string PragmaText(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string value = "?";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return value;
}

double PercentileMs(std::vector<double>& ms, double p) {
  if (ms.empty()) return 0;
  const std::size_t k = std::min(ms.size() - 1, static_cast<std::size_t>(p / 100 * ms.size()));
  std::nth_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(k), ms.end());
  return ms[k];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DB_PATH SECONDS\n", argv[0]);
    return 2;
  }
  const auto duration = std::chrono::duration<double>(std::atof(argv[2]));

  // The service's open flags; NOMUTEX as it uses each connection on one
  // thread at a time.
  sqlite3* db = nullptr;
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                         SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(argv[1], &db, kFlags, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", argv[1], sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v3(db, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    return 1;
  }

  std::vector<double> latencies_ms;
  latencies_ms.reserve(1 << 16);
  std::size_t errors = 0;
  const Clock::time_point start = Clock::now();
  Clock::time_point now = start;
  while (now - start < duration && latencies_ms.size() < kMaxInserts) {
    const std::string alias = "loop-" + std::to_string(latencies_ms.size());
    sqlite3_bind_text(insert, 1, "Bench", 5, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, alias.data(), static_cast<int>(alias.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) ++errors;
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
    const Clock::time_point after = Clock::now();
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(after - now).count());
    now = after;
  }
  const double seconds = std::chrono::duration<double>(now - start).count();
  const std::size_t n = latencies_ms.size();
  const double p50 = PercentileMs(latencies_ms, 50);
  const double p99 = PercentileMs(latencies_ms, 99);
  std::printf("BENCH requests=%zu seconds=%.3f rps=%.1f p50_ms=%.3f p99_ms=%.3f errors=%zu "
              "journal=%s synchronous=%s\n",
              n, seconds, seconds > 0 ? static_cast<double>(n) / seconds : 0.0, p50, p99, errors,
              PragmaText(db, "PRAGMA journal_mode").c_str(),
              PragmaText(db, "PRAGMA synchronous").c_str());
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return errors == 0 ? 0 : 1;
}
