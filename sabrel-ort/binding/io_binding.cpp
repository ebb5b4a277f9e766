/*
 * Wraps the runtime's IO-binding handle. Names are checked for embedded NUL, then each bind or
 * clear is a single runtime entry called on the handle. After a run, collect_outputs gets the
 * bound output array from the default allocator and frees the array itself. It then hands each
 * value to a wrapper that takes ownership, and on any failure it releases the values that were
 * neither wrapped nor kept. The session's binding runs are defined here as well: a plain run with
 * no run options, and a run tagged with a graph id through temporary run options, whose failure
 * records whether it happened before or during the run.
 */
#include "sabrel-ort/binding/io_binding.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "sabrel-ort/binding/api.h"
#include "sabrel-ort/binding/session.h"

namespace sabrel::ort {
namespace {

// True when v appears in keep; the search is linear in the length of keep, once per lookup.
bool kept(std::span<OrtValue* const> keep, OrtValue* v) { return std::find(keep.begin(), keep.end(), v) != keep.end(); }

// Values listed in keep belong to someone else, so only the others are released.
void release_values(std::span<OrtValue* const> values, std::span<OrtValue* const> keep) {
  for (OrtValue* v : values)
    if (!kept(keep, v)) release_handle<entry::ReleaseValue>(v);
}

}  // namespace

// An embedded NUL would make c_str() end the name early at that byte, so the C API would see a
// different, shorter name; such names are refused here instead.
OrtResult<BindingName> BindingName::make(std::string_view name) {
  // The message is made only for a name that fails.
  if (name.find('\0') != std::string_view::npos) return invalid_argument(fmt::format("name contains NUL: {}", name));
  return BindingName(std::string(name));
}

OrtResult<IoBinding> IoBinding::create(const OnnxSession& session) {
  OrtIoBinding* handle = nullptr;
  if (auto r = call<entry::CreateIoBinding>(session.handle(), &handle); !r) return fail(r.error());
  // A success status that still leaves the out-handle null becomes a null-pointer error, so no
  // binding ever holds a null handle after creation.
  if (!handle) return fail(OrtError::null_pointer());
  // The session is kept by address only, so it must stay at that address and outlive the binding.
  return IoBinding(handle, &session);
}

IoBinding::IoBinding(IoBinding&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)), session_(o.session_) {}

IoBinding& IoBinding::operator=(IoBinding&& o) noexcept {
  if (this != &o) {
    // The current handle is released before the other's is taken, so assigning over a live binding
    // does not leak it; the self-check keeps it from releasing the handle it is about to take.
    release();
    handle_ = std::exchange(o.handle_, nullptr);
    session_ = o.session_;
  }
  return *this;
}

IoBinding::~IoBinding() { release(); }

// handle_ is cleared before the handle is released, so the object never holds a handle that has
// already been released.
void IoBinding::release() { release_handle<entry::ReleaseIoBinding>(std::exchange(handle_, nullptr)); }

OrtResult<void> IoBinding::bind_input(std::string_view name, const OrtTensor& tensor) {
  // The string_view overloads build a BindingName for this one call and then delegate; a bad name
  // returns before any runtime entry is called.
  OrtResult<BindingName> n = BindingName::make(name);
  if (!n) return fail(n.error());
  return bind_input(*n, tensor);
}

OrtResult<void> IoBinding::bind_output(std::string_view name, const OrtTensor& tensor) {
  OrtResult<BindingName> n = BindingName::make(name);
  if (!n) return fail(n.error());
  return bind_output(*n, tensor);
}

OrtResult<void> IoBinding::bind_output_to_device(std::string_view name, const MemoryInfo& memory) {
  OrtResult<BindingName> n = BindingName::make(name);
  if (!n) return fail(n.error());
  return bind_output_to_device(*n, memory);
}

OrtResult<void> IoBinding::bind_input(const BindingName& name, const OrtTensor& tensor) {
  return call<entry::BindInput>(handle_, name.c_str(), static_cast<const OrtValue*>(tensor.value()));
}

OrtResult<void> IoBinding::bind_input(const BindingName& name, const OrtValueHandle& value) {
  return call<entry::BindInput>(handle_, name.c_str(), static_cast<const OrtValue*>(value.get()));
}

OrtResult<void> IoBinding::bind_output(const BindingName& name, const OrtTensor& tensor) {
  return call<entry::BindOutput>(handle_, name.c_str(), static_cast<const OrtValue*>(tensor.value()));
}

OrtResult<void> IoBinding::bind_output_to_device(const BindingName& name, const MemoryInfo& memory) {
  return call<entry::BindOutputToDevice>(handle_, name.c_str(), static_cast<const OrtMemoryInfo*>(memory.handle()));
}

OrtResult<void> IoBinding::clear_inputs() {
  // The API and the entry are looked up at call time; if either is missing, this fails without
  // touching the binding.
  OrtResult<Api> api = ort_api();
  if (!api) return fail(api.error());
  OrtResult<entry::ClearBoundInputs::Fn> fn = api->require<entry::ClearBoundInputs>();
  if (!fn) return fail(fn.error());
  (*fn)(handle_);
  return {};
}

OrtResult<void> IoBinding::clear() {
  // Because both entries are required first, a missing ClearBoundOutputs cannot leave the inputs
  // cleared and the outputs still bound; get is then used unchecked.
  if (auto r = require_entries<entry::ClearBoundInputs, entry::ClearBoundOutputs>(); !r) return fail(r.error());
  OrtResult<Api> api = ort_api();
  if (!api) return fail(api.error());
  api->get<entry::ClearBoundInputs>()(handle_);
  api->get<entry::ClearBoundOutputs>()(handle_);
  return {};
}

template <class Wrap>
OrtResult<void> IoBinding::collect_outputs(std::span<OrtValue* const> keep, Wrap&& wrap) {
  // The runtime's default allocator lives as long as the process: nothing to release.
  OrtAllocator* allocator = nullptr;
  if (auto r = call<entry::GetAllocatorWithDefaultOptions>(&allocator); !r) return fail(r.error());
  if (!allocator) return fail(OrtError::null_pointer());
  // Both entries are checked before the array is requested, so a missing AllocatorFree is found
  // before the runtime hands over values and an array that could not be freed.
  if (auto r = require_entries<entry::GetBoundOutputValues, entry::AllocatorFree>(); !r) return fail(r.error());
  OrtValue** array = nullptr;
  size_t count = 0;
  if (auto r = call<entry::GetBoundOutputValues>(static_cast<const OrtIoBinding*>(handle_), allocator, &array, &count); !r) {
    return fail(r.error());
  }
  // Stale handles from the previous call are dropped even when this call returns nothing; the
  // vector keeps its capacity.
  values_.clear();
  // Zero outputs return success before the null check, so a null array with count 0 is not an
  // error and nothing is freed.
  if (count == 0) return {};
  if (!array) return fail(OrtError::null_pointer());
  // The handles are copied out before AllocatorFree, because the array belongs to the allocator
  // and cannot be read after it is freed.
  values_.assign(array, array + count);
  if (auto r = call<entry::AllocatorFree>(allocator, static_cast<void*>(array)); !r) {
    // The values were handed over even though freeing the array failed, so the ones not kept are
    // released here rather than leaked.
    release_values(values_, keep);  // received, so ours to release
    return fail(r.error());
  }
  for (size_t i = 0; i < values_.size(); ++i) {
    if (auto r = wrap(values_[i], kept(keep, values_[i])); !r) {
      // A failure at index i releases i and every later value not kept; for example, with 4
      // outputs and a failure at 2, values 2 and 3 are released, while 0 and 1 already sit in the
      // caller's output.
      release_values(std::span<OrtValue* const>(values_).subspan(i), keep);
      return fail(r.error());
    }
  }
  return {};
}

OrtResult<std::vector<std::optional<OrtTensor>>> IoBinding::bound_output_values(std::span<OrtValue* const> keep) {
  std::vector<std::optional<OrtTensor>> out;
  auto collected = collect_outputs(keep, [&](OrtValue* v, bool is_kept) -> OrtResult<void> {
    if (is_kept) {
      // A kept handle gets an empty slot, so index k of out still matches the runtime's output k.
      out.emplace_back(std::nullopt);
      return {};
    }
    OrtResult<OrtTensor> t = OrtTensor::from_ort_value(v);
    if (!t) return fail(t.error());
    out.emplace_back(std::move(*t));
    return {};
  });
  if (!collected) return fail(collected.error());  // the tensors made so far release their values
  return out;
}

OrtResult<std::vector<OrtTensor>> IoBinding::take_outputs() {
  std::vector<OrtTensor> out;
  auto collected = collect_outputs({}, [&](OrtValue* v, bool) -> OrtResult<void> {
    OrtResult<OrtTensor> t = OrtTensor::from_ort_value(v);
    if (!t) return fail(t.error());
    out.push_back(std::move(*t));
    return {};
  });
  if (!collected) return fail(collected.error());  // the tensors made so far release their values
  return out;
}

OrtResult<void> IoBinding::take_output_values(std::vector<OrtValueHandle>& out) {
  out.clear();
  return collect_outputs({}, [&](OrtValue* v, bool) -> OrtResult<void> {
    // This wrapper cannot fail, so any error comes before wrapping begins and leaves out empty.
    out.emplace_back(v);
    return {};
  });
}

OrtResult<void> OnnxSession::run_with_binding(const IoBinding& binding) const {
  // The run is counted before the call, so a run that fails is counted too.
  count_run();
  return call<entry::RunWithBinding>(handle_, static_cast<const OrtRunOptions*>(nullptr),
                                     static_cast<const OrtIoBinding*>(binding.handle()));
}

std::expected<void, GraphRunFailure> OnnxSession::run_with_binding_graph(const IoBinding& binding, int32_t graph_id) const {
  // Every failure before RunWithBinding is tagged BeforeRun, so callers can tell setup failures
  // from a failed run.
  auto before_run = [](OrtError e) {
    return std::unexpected(GraphRunFailure{GraphRunFailure::Stage::BeforeRun, std::move(e)});
  };
  // All four entries are checked up front, so a missing one fails before run options are created
  // or the run is counted.
  if (auto r = require_entries<entry::RunWithBinding, entry::CreateRunOptions, entry::AddRunConfigEntry,
                               entry::ReleaseRunOptions>();
      !r) {
    return before_run(r.error());
  }
  OrtRunOptions* options = nullptr;
  if (auto r = call<entry::CreateRunOptions>(&options); !r) return before_run(r.error());
  if (!options) return before_run(OrtError::null_pointer());
  // The guard releases the run options on every return after they exist, including a failed
  // AddRunConfigEntry and a failed run.
  struct Release {
    OrtRunOptions* options;
    ~Release() { release_handle<entry::ReleaseRunOptions>(options); }
  } release{options};
  // The id goes in as decimal text under "gpu_graph_id"; for example, 3 becomes "3".
  const std::string id = std::to_string(graph_id);
  if (auto r = call<entry::AddRunConfigEntry>(options, "gpu_graph_id", id.c_str()); !r) return before_run(r.error());
  // Setup failures return before this line, so only runs that actually start are counted here.
  count_run();
  if (auto r = call<entry::RunWithBinding>(handle_, static_cast<const OrtRunOptions*>(options),
                                           static_cast<const OrtIoBinding*>(binding.handle()));
      !r) {
    return std::unexpected(GraphRunFailure{GraphRunFailure::Stage::Run, r.error()});
  }
  return {};
}

OrtResult<void> OnnxSession::release_graph(int32_t graph_id) const {
  return call_optional<entry::ReleaseCapturedGraph>(handle_, graph_id);
}

}  // namespace sabrel::ort
