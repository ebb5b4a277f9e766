// A substitute ONNX Runtime API table for tests.
//
// `FakeOrt` installs itself as the API base for its lifetime. Its table starts
// as a copy of the real runtime's version-27 table (or empty), so a test
// replaces, wraps or removes just the entries it is about and everything else
// still runs on the real runtime. Replacement functions are plain functions
// (captureless lambdas); they reach per-test state through `FakeOrt::current()`.
// One FakeOrt may be alive at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sabrel-ort/binding/api.h"

namespace sabrel::ort::testing {

class FakeOrt {
 public:
  enum class Start { Real, Empty };
  explicit FakeOrt(Start start = Start::Real);
  ~FakeOrt();
  FakeOrt(const FakeOrt&) = delete;
  FakeOrt& operator=(const FakeOrt&) = delete;

  static FakeOrt& current();

  template <class E>
  void set(typename E::Fn fn) {
    std::memcpy(&table_[E::position], &fn, sizeof(void*));
  }
  template <class E>
  void remove() {
    table_[E::position] = nullptr;
  }
  // The entry of the real runtime, for wrappers that forward.
  template <class E>
  static typename E::Fn real() {
    return Api(OrtGetApiBase()->GetApi(kOrtApiVersion)).get<E>();
  }

  // OrtGetApiBase yields nothing / a base without GetApi / GetApi yields no
  // table. Each installs the hook again, so the binding fetches anew.
  void break_base() {
    base_missing_ = true;
    set_api_base_hook(&FakeOrt::base_hook);
  }
  void break_get_api() {
    base_.GetApi = nullptr;
    set_api_base_hook(&FakeOrt::base_hook);
  }
  void break_table() {
    table_missing_ = true;
    set_api_base_hook(&FakeOrt::base_hook);
  }
  uint32_t requested_version() const { return requested_version_; }
  // How many times the table was asked for.
  int table_requests() const { return table_requests_; }

  // A real status with the given code and message; statuses released through
  // ReleaseStatus are counted. A status made with a null message makes
  // GetErrorMessage return null.
  OrtStatus* status(int code, const char* message);
  int released_statuses() const { return released_statuses_; }

  // Counters and recorded texts, free for the test's own fakes to use.
  std::map<std::string, int> calls;
  std::vector<std::string> log;
  std::mutex mu;

 private:
  static const OrtApiBase* base_hook();
  static const OrtApi* get_api(uint32_t version) noexcept;
  static const char* version_string() noexcept;

  std::array<void*, entry::kMaxPosition + 1> table_{};
  OrtApiBase base_{};
  bool base_missing_ = false;
  bool table_missing_ = false;
  uint32_t requested_version_ = 0;
  int table_requests_ = 0;
  std::atomic<int> released_statuses_{0};
  std::vector<OrtStatus*> silent_statuses_;
};

// Counts one call of `name` on the current fake.
inline void count(const char* name) {
  std::lock_guard l(FakeOrt::current().mu);
  ++FakeOrt::current().calls[name];
}
inline int calls(const char* name) {
  std::lock_guard l(FakeOrt::current().mu);
  return FakeOrt::current().calls[name];
}
inline void record(std::string text) {
  std::lock_guard l(FakeOrt::current().mu);
  FakeOrt::current().log.push_back(std::move(text));
}

}  // namespace sabrel::ort::testing
