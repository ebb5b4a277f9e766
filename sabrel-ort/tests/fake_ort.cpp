/*
 * Implements the substitute API table: the constructor fills the table from the real runtime or
 * leaves it null, installs wrappers for releasing statuses and reading their messages, and only
 * then publishes itself and the base hook so the binding fetches the fake. Replacement entries are
 * captureless, so they reach the live instance through one global pointer that the constructor
 * sets and the destructor clears. Statuses made with a null message are kept in a mutex-guarded
 * list so GetErrorMessage reports null for them until they are released.
 */
#include "sabrel-ort/tests/fake_ort.h"

#include <algorithm>
#include <cstdlib>

namespace sabrel::ort::testing {
namespace {

FakeOrt* g_current = nullptr;

}  // namespace

FakeOrt::FakeOrt(Start start) {
  if (g_current) std::abort();  // one at a time
  if (start == Start::Real) {
    const void* real = OrtGetApiBase()->GetApi(kOrtApiVersion);
    std::memcpy(table_.data(), real, table_.size() * sizeof(void*));
  }
  base_.GetApi = &FakeOrt::get_api;
  base_.GetVersionString = &FakeOrt::version_string;
  set<entry::ReleaseStatus>([](OrtStatus* s) {
    FakeOrt& f = current();
    ++f.released_statuses_;
    std::lock_guard l(f.mu);
    auto& silent = f.silent_statuses_;
    // The pointer leaves the silent list before the real release frees it, so a later status at
    // the same address is not taken for a silent one.
    silent.erase(std::remove(silent.begin(), silent.end(), s), silent.end());
    real<entry::ReleaseStatus>()(s);
  });
  set<entry::GetErrorMessage>([](const OrtStatus* s) noexcept -> const char* {
    FakeOrt& f = current();
    {
      std::lock_guard l(f.mu);
      if (std::find(f.silent_statuses_.begin(), f.silent_statuses_.end(), s) != f.silent_statuses_.end()) return nullptr;
    }
    return real<entry::GetErrorMessage>()(s);
  });
  // An empty table still gets the real GetErrorCode, so statuses made by the fake keep reporting
  // their codes.
  if (start == Start::Empty) set<entry::GetErrorCode>(real<entry::GetErrorCode>());
  g_current = this;
  set_api_base_hook(&FakeOrt::base_hook);
}

FakeOrt::~FakeOrt() {
  set_api_base_hook(nullptr);
  g_current = nullptr;
}

FakeOrt& FakeOrt::current() { return *g_current; }

OrtStatus* FakeOrt::status(int code, const char* message) {
  OrtStatus* s = OrtGetApiBase()->GetApi(kOrtApiVersion)->CreateStatus(static_cast<OrtErrorCode>(code), message ? message : "");
  if (!message) {
    std::lock_guard l(mu);
    silent_statuses_.push_back(s);
  }
  return s;
}

const OrtApiBase* FakeOrt::base_hook() {
  FakeOrt& f = current();
  return f.base_missing_ ? nullptr : &f.base_;
}

const OrtApi* FakeOrt::get_api(uint32_t version) noexcept {
  FakeOrt& f = current();
  f.requested_version_ = version;
  ++f.table_requests_;
  return f.table_missing_ ? nullptr : reinterpret_cast<const OrtApi*>(f.table_.data());
}

const char* FakeOrt::version_string() noexcept { return "fake"; }

}  // namespace sabrel::ort::testing
