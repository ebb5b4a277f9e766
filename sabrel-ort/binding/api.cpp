/*
 * Implements the table lookup and status handling that the header declares. The hook chooses where
 * the API base comes from, and fetch_api walks from the base through GetApi to the table, then
 * publishes the table in g_api_table for ort_api to reuse. check_status turns a non-null status
 * into a Runtime error and frees the status. Text crosses into and out of the C API through
 * to_c_string and from_c_string.
 */
#include "sabrel-ort/binding/api.h"

#include <atomic>

#include "lib/base/utf8.h"

namespace sabrel::ort {
namespace {

std::atomic<ApiBaseFn> g_api_base_hook{nullptr};

}  // namespace

namespace detail {
std::atomic<const OrtApi*> g_api_table{nullptr};
}  // namespace detail

void set_api_base_hook(ApiBaseFn fn) {
  // The hook is stored before the cached table is cleared, so any fetch caused by the cleared
  // cache loads the new hook.
  g_api_base_hook.store(fn, std::memory_order_release);
  detail::g_api_table.store(nullptr, std::memory_order_release);
}

OrtResult<Api> detail::fetch_api() {
  ApiBaseFn hook = g_api_base_hook.load(std::memory_order_acquire);
  const OrtApiBase* base = hook ? hook() : OrtGetApiBase();
  if (!base) return fail(OrtError::null_pointer());
  if (!base->GetApi) return fail(OrtError::api_unavailable("GetApi"));
  const OrtApi* table = base->GetApi(kOrtApiVersion);
  if (!table) return fail(OrtError::null_pointer());
  // Concurrent first calls may each run these steps, and each store replaces the pointer with the
  // table that call obtained.
  g_api_table.store(table, std::memory_order_release);
  return Api(table);
}

OrtResult<void> check_status(OrtStatus* status) {
  if (!status) return {};
  OrtResult<Api> api = ort_api();
  if (!api) return fail(std::move(api.error()));
  auto release = api->get<entry::ReleaseStatus>();
  auto get_code = api->get<entry::GetErrorCode>();
  auto get_message = api->get<entry::GetErrorMessage>();
  if (!get_code || !get_message) {
    if (release) release(status);  // its contents cannot be read, but it is still ours to free
    // When both entries are null, the error names GetErrorCode.
    return fail(OrtError::api_unavailable(!get_code ? entry::GetErrorCode::name : entry::GetErrorMessage::name));
  }
  const int32_t code = static_cast<int32_t>(get_code(status));
  const char* raw = get_message(status);
  // raw is read from the status, so it is copied into an owned string before the status is
  // released below.
  std::string message = raw ? base::from_utf8_lossy(raw) : std::string("<no ORT error message>");
  if (release) release(status);
  return fail(OrtError::runtime(code, std::move(message)));
}

OrtResult<std::string> to_c_string(std::string_view text, std::string_view message) {
  // For example "ab\0c" is rejected, while "abc" is copied so that c_str() gives the runtime a
  // terminated string.
  if (text.find('\0') != std::string_view::npos) return invalid_argument(std::string(message));
  return std::string(text);
}

// A null pointer gives an empty string.
std::string from_c_string(const char* s) { return s ? base::from_utf8_lossy(s) : std::string(); }

}  // namespace sabrel::ort
