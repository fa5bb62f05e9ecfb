// The time rule: stored values of the DATE/TIME/DATETIME/TIMESTAMP family read
// back as RFC 3339 text. Dates are proleptic Gregorian; arithmetic is on whole
// days since 1970-01-01 so that every int64 number of seconds has a date.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/database/convert.h"
#include "internal/database/database.h"

namespace database {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Julian day 0 began at noon, 2440587.5 days before the Unix epoch.
constexpr std::int64_t kJulianEpochUnixSeconds = -210866760000;
constexpr std::int64_t kJulianEpochUnixMillis = kJulianEpochUnixSeconds * 1000;

struct Moment {
  std::int64_t unix_seconds = 0;
  std::int32_t nanos = 0;           // 0 .. 999'999'999
  std::int32_t offset_minutes = 0;  // east of UTC; 0 prints as Z
};

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a civil date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

int DaysInMonth(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// ---- reading text ----

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool AtEnd() const { return i_ == s_.size(); }
  bool Take(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Exactly `n` digits.
  bool Number(int n, int* out) {
    if (s_.size() - i_ < static_cast<std::size_t>(n)) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    *out = v;
    return true;
  }
  // One or more digits after a '.', as nanoseconds; digits past the ninth are
  // read but do not count.
  bool Fraction(int* nanos) {
    int v = 0;
    int n = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      if (n < 9) v = v * 10 + (s_[i_] - '0'), ++n;
      ++i_;
    }
    if (n == 0) return false;
    for (; n < 9; ++n) v *= 10;
    *nanos = v;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// "Z" or a signed HH:MM, if present.
bool ReadZone(Cursor* c, int* offset_minutes) {
  if (c->Take('Z')) return true;
  int sign = 0;
  if (c->Take('+')) {
    sign = 1;
  } else if (c->Take('-')) {
    sign = -1;
  } else {
    return true;  // no zone: UTC
  }
  int h = 0;
  int m = 0;
  if (!c->Number(2, &h) || !c->Take(':') || !c->Number(2, &m) || h > 23 || m > 59) return false;
  *offset_minutes = sign * (h * 60 + m);
  return true;
}

// HH:MM, then optionally :SS with an optional fraction, then an optional zone.
bool ReadClock(Cursor* c, int* h, int* mi, int* s, int* nanos, int* offset) {
  if (!c->Number(2, h) || !c->Take(':') || !c->Number(2, mi)) return false;
  if (c->Take(':')) {
    if (!c->Number(2, s)) return false;
    if (c->Take('.') && !c->Fraction(nanos)) return false;
  }
  return ReadZone(c, offset) && *h <= 23 && *mi <= 59 && *s <= 59;
}

// The text forms: time only, date and time (T or space between), date only.
bool ParseTextMoment(std::string_view text, Moment* m) {
  int y = 2000, mo = 1, d = 1, h = 0, mi = 0, s = 0, nanos = 0, offset = 0;
  Cursor time_only(text);
  if (ReadClock(&time_only, &h, &mi, &s, &nanos, &offset) && time_only.AtEnd()) {
    // Fall through with the 2000-01-01 date.
  } else {
    h = mi = s = nanos = offset = 0;
    Cursor c(text);
    if (!c.Number(4, &y) || !c.Take('-') || !c.Number(2, &mo) || !c.Take('-') || !c.Number(2, &d)) {
      return false;
    }
    if (!c.AtEnd()) {
      if (!c.Take('T') && !c.Take(' ')) return false;
      if (!ReadClock(&c, &h, &mi, &s, &nanos, &offset) || !c.AtEnd()) return false;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo)) return false;
  }
  m->unix_seconds = DaysFromCivil(y, mo, d) * kSecondsPerDay + h * 3600 + mi * 60 + s - offset * 60;
  m->nanos = nanos;
  m->offset_minutes = offset;
  return true;
}

// ---- reading numbers ----

Moment FromInteger(std::int64_t n) {
  Moment m;
  if (n >= 0 && n < 5373485) {
    m.unix_seconds = n * kSecondsPerDay + kJulianEpochUnixSeconds;
  } else if (n < 253402300800) {
    m.unix_seconds = n;
  } else if (n < 253402300800000) {
    m.unix_seconds = n / 1000;
    m.nanos = static_cast<std::int32_t>(n % 1000 * 1000000);
  } else if (n <= 253402300799999999) {
    m.unix_seconds = n / 1000000;
    m.nanos = static_cast<std::int32_t>(n % 1000000 * 1000);
  } else {
    m.unix_seconds = n / 1000000000;
    m.nanos = static_cast<std::int32_t>(n % 1000000000);
  }
  return m;
}

// False when `r` is no moment that whole int64 seconds can hold.
bool FromReal(double r, Moment* m) {
  if (!std::isfinite(r)) return false;
  if (r >= 0 && r < 5373484.5) {
    // Julian days carry about 40 us of precision; keep the millisecond.
    const std::int64_t unix_ms = std::llround(r * 86400000.0) + kJulianEpochUnixMillis;
    m->unix_seconds = FloorDiv(unix_ms, 1000);
    m->nanos = static_cast<std::int32_t>((unix_ms - m->unix_seconds * 1000) * 1000000);
    return true;
  }
  double per_second = 1;
  if (r >= 2.534023008e17) {
    per_second = 1e9;
  } else if (r >= 2.534023008e14) {
    per_second = 1e6;
  } else if (r >= 2.534023008e11) {
    per_second = 1e3;
  }
  const double whole = std::floor(r / per_second);
  if (whole < -9e18 || whole > 9e18) return false;
  std::int64_t seconds = static_cast<std::int64_t>(whole);
  std::int64_t nanos = std::llround((r - whole * per_second) * (1e9 / per_second));
  seconds += FloorDiv(nanos, 1000000000);
  nanos -= FloorDiv(nanos, 1000000000) * 1000000000;
  m->unix_seconds = seconds;
  m->nanos = static_cast<std::int32_t>(nanos);
  return true;
}

// ---- writing ----

char* PutDigits(char* p, std::int64_t v, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int k = n; k < width; ++k) *p++ = '0';
  while (n > 0) *p++ = tmp[--n];
  return p;
}

void Format(const Moment& m, std::string* out) {
  const std::int64_t local = m.unix_seconds + m.offset_minutes * 60;
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  // By remainder: days * kSecondsPerDay itself may not fit for the earliest days.
  const std::int64_t rem = local % kSecondsPerDay;
  const std::int64_t sod = rem < 0 ? rem + kSecondsPerDay : rem;
  const Civil c = CivilFromDays(days);

  char buf[64];
  char* p = buf;
  if (c.year < 0) *p++ = '-';
  p = PutDigits(p, c.year < 0 ? -c.year : c.year, 4);
  *p++ = '-';
  p = PutDigits(p, c.month, 2);
  *p++ = '-';
  p = PutDigits(p, c.day, 2);
  *p++ = 'T';
  p = PutDigits(p, sod / 3600, 2);
  *p++ = ':';
  p = PutDigits(p, sod / 60 % 60, 2);
  *p++ = ':';
  p = PutDigits(p, sod % 60, 2);
  if (m.nanos != 0) {
    *p++ = '.';
    int digits = 9;
    std::int32_t frac = m.nanos;
    while (frac % 10 == 0) frac /= 10, --digits;
    p = PutDigits(p, frac, digits);
  }
  if (m.offset_minutes == 0) {
    *p++ = 'Z';
  } else {
    *p++ = m.offset_minutes < 0 ? '-' : '+';
    const int abs = m.offset_minutes < 0 ? -m.offset_minutes : m.offset_minutes;
    p = PutDigits(p, abs / 60, 2);
    *p++ = ':';
    p = PutDigits(p, abs % 60, 2);
  }
  out->assign(buf, p);
}

void AsStored(const Value& v, std::string* out) {
  out->clear();
  switch (v.type) {
    case Value::Type::kInteger:
      out->append(std::to_string(v.integer));
      break;
    case Value::Type::kReal:
      detail::AppendReal(v.real, out);
      break;
    default:
      out->assign(v.text);
  }
}

}  // namespace

void TimeRule(const Value& v, std::string* out) {
  Moment m;
  switch (v.type) {
    case Value::Type::kInteger:
      return Format(FromInteger(v.integer), out);
    case Value::Type::kReal:
      if (FromReal(v.real, &m)) return Format(m, out);
      break;
    case Value::Type::kText: {
      // Text already in RFC 3339 form parses as the date-T-time form with its
      // zone and prints back unchanged, so it needs no path of its own.
      std::int64_t n = 0;
      double r = 0;
      if (detail::ParseWholeNumber(v.text, &n)) return Format(FromInteger(n), out);
      if (detail::ParseDecimal(v.text, &r)) {
        if (FromReal(r, &m)) return Format(m, out);
      } else if (ParseTextMoment(v.text, &m)) {
        return Format(m, out);
      }
      break;
    }
    default:
      break;
  }
  AsStored(v, out);
}

std::string TimeRule(const Value& v) {
  std::string out;
  TimeRule(v, &out);
  return out;
}

}  // namespace database
