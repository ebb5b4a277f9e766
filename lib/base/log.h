// Structured logging: events with a target (the emitting module, such as
// "sabrel_server::registry"), a level, a message and named fields.
//
// One process-wide set-up (a filter and a sink) is installed once; a second
// install is refused and the first stays in force. Before any install, events
// at info and above go to standard output. The filter is read from the
// environment variable SABREL_LOG as comma-separated directives, each "level"
// or "target=level" (the longest matching target prefix wins); a missing or
// malformed value means "info".
//
// Emitting is thread-safe. `enabled()` is a cheap check that callers use to
// skip formatting fields of events nobody will see. Tests capture events with
// `CaptureLog`, which sees every event of every thread while it lives.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace base::log {

enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

// One named field. Text values are shown quoted; others as written.
struct Field {
  std::string key;
  std::string value;
  bool quoted = false;

  Field(std::string_view k, std::string_view v) : key(k), value(v), quoted(true) {}
  Field(std::string_view k, const char* v) : key(k), value(v), quoted(true) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v), quoted(true) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, double v);
  // A value shown exactly as given (no quotes), for pre-formatted values.
  static Field display(std::string_view k, std::string_view v) {
    Field f(k, v);
    f.quoted = false;
    return f;
  }
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// A recorded copy of an event, for tests.
struct OwnedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  const Field* field(std::string_view key) const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

class Filter {
 public:
  Filter() = default;
  // None when the text is not a list of valid directives.
  static std::optional<Filter> parse(std::string_view text);
  // SABREL_LOG, or "info" when unset, not UTF-8 or malformed.
  static Filter from_env(const char* var = "SABREL_LOG");
  bool enabled(Level level, std::string_view target) const;
  Level max_level() const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_{{"", Level::Info}};
};

// Writes one human-readable line per event to standard output:
// "2026-01-02T03:04:05.123456Z  INFO target: message key=value".
class StdoutSink final : public Sink {
 public:
  explicit StdoutSink(bool ansi_colour) : colour_(ansi_colour) {}
  void write(const Event& event) override;
  static std::string format(const Event& event, bool colour, std::string_view timestamp);

 private:
  bool colour_;
  std::mutex mu_;
};

// Installs the process-wide set-up; false (and no change) when one is already installed.
bool install(Filter filter, std::shared_ptr<Sink> sink);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Error, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Warn, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Info, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Debug, t, m, f); }
inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Trace, t, m, f); }

// Records every event (all levels, all threads) while alive. Captures nest:
// the innermost receives events.
class CaptureLog {
 public:
  CaptureLog();
  ~CaptureLog();
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  std::vector<OwnedEvent> events() const;
  // Events whose message contains `needle`.
  std::vector<OwnedEvent> matching(std::string_view needle) const;
  bool contains(Level level, std::string_view needle) const;

 private:
  friend void emit(Level, std::string_view, std::string_view, std::span<const Field>);
  void record(const Event& e);
  mutable std::mutex mu_;
  std::vector<OwnedEvent> events_;
  CaptureLog* previous_ = nullptr;
};

}  // namespace base::log
