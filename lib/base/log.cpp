/*
 * Routes log events to one process-wide sink that a filter of level directives gates, or to the
 * current capture log while one exists. `install` sets the filter and sink once, under an
 * exclusive lock. `enabled` and `emit` check for a capture first, then a cached maximum level that
 * exits without locking, then the filter under a shared lock. Before `install`, events at Info and
 * below go to an uncoloured stdout fallback. Capture logs stack: each constructor makes itself
 * current and its destructor restores the one it replaced, so they must end in reverse order of
 * creation.
 */
#include "lib/base/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <shared_mutex>

#include "lib/base/display.h"
#include "lib/base/utf8.h"

namespace base::log {
namespace {

struct Setup {
  Filter filter;
  std::shared_ptr<Sink> sink;
};

std::shared_mutex g_mu;
Setup* g_setup = nullptr;  // leaked on purpose: lives for the process
// The most verbose level any directive allows (larger values are more verbose, Error the least),
// so `enabled` and `emit` can reject a level above it without taking g_mu; it starts at Info to
// match the behaviour before `install`.
std::atomic<uint8_t> g_max_level{static_cast<uint8_t>(Level::Info)};
std::atomic<CaptureLog*> g_capture{nullptr};
std::mutex g_capture_mu;

// Case-insensitive match against lowercase names: "WARN" and "Warn" both give Warn; the literals
// must stay lowercase, since `w` is compared unchanged.
std::optional<Level> parse_level(std::string_view s) {
  auto eq = [&](std::string_view w) {
    if (s.size() != w.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(s[i])) != w[i]) return false;
    return true;
  };
  if (eq("error")) return Level::Error;
  if (eq("warn")) return Level::Warn;
  if (eq("info")) return Level::Info;
  if (eq("debug")) return Level::Debug;
  if (eq("trace")) return Level::Trace;
  return std::nullopt;
}

// Accepts "net::http" or "a-b.c", rejects "" and anything with spaces or '='.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// UTC time with six fractional-second digits and a trailing Z.
std::string timestamp_now() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

Field::Field(std::string_view k, double v) : key(k), value(float_display(v)) {}

const Field* OwnedEvent::field(std::string_view key) const {
  for (const Field& f : fields)
    if (f.key == key) return &f;
  return nullptr;
}

// Each comma-separated part, trimmed of spaces, is a bare level (empty target, applies
// everywhere), a bare target (enables Trace for it) or target=level. One bad part rejects the
// whole text, and text with only empty parts such as " , " is rejected too. "info,net=debug" gives
// {"", Info} and {"net", Debug}.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  // Drops whatever a default-constructed Filter holds, so only parsed directives remain.
  f.directives_.clear();
  bool any = false;
  size_t start = 0;
  // `<=` lets a trailing comma yield one more, empty, part, which is then skipped.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto l = parse_level(part)) {
          f.directives_.push_back({"", *l});
        } else if (valid_target(part)) {
          f.directives_.push_back({std::string(part), Level::Trace});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = part.substr(0, eq);
        auto l = parse_level(part.substr(eq + 1));
        if (!l || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *l});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!any) return std::nullopt;
  return f;
}

// An unset variable, invalid UTF-8 or an unparsable value all quietly fall back to a default
// Filter.
Filter Filter::from_env(const char* var) {
  const char* v = std::getenv(var);
  if (v && is_valid_utf8(v)) {
    if (auto f = parse(v)) return *f;
  }
  return Filter();
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The most specific (longest) matching directive decides; a bare level
  // applies where no target directive matches, and nothing is on by default.
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // "net" matches targets "net" and "net::http" but not "network"; an empty target matches
    // everything.
    bool matches = d.target.empty() ||
                   (target.starts_with(d.target) &&
                    (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::")));
    // `>=` makes the later of two equally long matches win: "net=info,net=debug" gives Debug for
    // "net".
    if (matches && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best && level <= best->level;
}

// With no directives, or only Error ones, this stays Error.
Level Filter::max_level() const {
  Level m = Level::Error;
  for (const Directive& d : directives_)
    if (d.level > m) m = d.level;
  return m;
}

// Lays out "timestamp LEVEL target: message key=value ...". Four-letter names get a leading space
// so levels line up, and quoted fields are escaped with `append_quoted`.
std::string StdoutSink::format(const Event& e, bool colour, std::string_view timestamp) {
  std::string line;
  line.reserve(96 + e.message.size());
  if (colour) line += "\x1b[2m";
  line += timestamp;
  if (colour) line += "\x1b[0m";
  line += ' ';
  std::string_view name = level_name(e.level);
  if (name.size() < 5) line += ' ';
  if (colour) line += level_colour(e.level);
  line += name;
  if (colour) line += "\x1b[0m";
  line += ' ';
  if (colour) line += "\x1b[2m";
  line += e.target;
  line += ':';
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += e.message;
  for (const Field& f : e.fields) {
    line += ' ';
    if (colour) line += "\x1b[3m";
    line += f.key;
    if (colour) line += "\x1b[0m";
    line += '=';
    if (f.quoted) {
      append_quoted(line, f.value);
    } else {
      line += f.value;
    }
  }
  line += '\n';
  return line;
}

// Formatting happens before the lock, so only the write and flush are serialised; flushing per
// line keeps lines whole across threads.
void StdoutSink::write(const Event& e) {
  std::string line = format(e, colour_, timestamp_now());
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Only the first call takes effect; later calls return false and change nothing. The setup is
// never freed.
bool install(Filter filter, std::shared_ptr<Sink> sink) {
  std::unique_lock lock(g_mu);
  if (g_setup) return false;
  g_max_level.store(static_cast<uint8_t>(filter.max_level()));
  g_setup = new Setup{std::move(filter), std::move(sink)};
  return true;
}

bool enabled(Level level, std::string_view target) {
  // While a capture exists, every level of every target is on, whatever the filter says.
  if (g_capture.load(std::memory_order_acquire)) return true;
  if (static_cast<uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(g_mu);
  if (!g_setup) return level <= Level::Info;
  return g_setup->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  Event e{level, target, message, fields};
  // The unlocked load is a fast check. The pointer is loaded again under g_capture_mu because the
  // capture may have gone in between, and holding the mutex through `record` keeps a destructor
  // from finishing mid-record.
  if (g_capture.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_capture_mu);
    if (CaptureLog* c = g_capture.load()) {
      c->record(e);
      return;
    }
  }
  if (static_cast<uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return;
  // The sink is copied out under the shared lock so that `write` runs without g_mu held.
  std::shared_ptr<Sink> sink;
  {
    std::shared_lock lock(g_mu);
    if (g_setup) {
      if (!g_setup->filter.enabled(level, target)) return;
      sink = g_setup->sink;
    }
  }
  if (sink) {
    sink->write(e);
  } else if (level <= Level::Info) {
    // Used only when nothing is installed; a function-local static, so it is built on first use.
    static StdoutSink fallback(false);
    fallback.write(e);
  }
}

CaptureLog::CaptureLog() {
  std::lock_guard lock(g_capture_mu);
  previous_ = g_capture.load();
  g_capture.store(this, std::memory_order_release);
}

CaptureLog::~CaptureLog() {
  std::lock_guard lock(g_capture_mu);
  g_capture.store(previous_, std::memory_order_release);
}

// Copies target, message and fields into owned values so the record outlives the caller's buffers.
void CaptureLog::record(const Event& e) {
  OwnedEvent o{e.level, std::string(e.target), std::string(e.message), {e.fields.begin(), e.fields.end()}};
  std::lock_guard lock(mu_);
  events_.push_back(std::move(o));
}

std::vector<OwnedEvent> CaptureLog::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Searches messages only, not field values; an empty needle matches every event.
std::vector<OwnedEvent> CaptureLog::matching(std::string_view needle) const {
  std::lock_guard lock(mu_);
  std::vector<OwnedEvent> out;
  for (const auto& e : events_)
    if (e.message.find(needle) != std::string::npos) out.push_back(e);
  return out;
}

bool CaptureLog::contains(Level level, std::string_view needle) const {
  std::lock_guard lock(mu_);
  for (const auto& e : events_)
    if (e.level == level && e.message.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace base::log
