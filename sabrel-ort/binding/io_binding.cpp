#include "sabrel-ort/binding/io_binding.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "sabrel-ort/binding/api.h"
#include "sabrel-ort/binding/session.h"

namespace sabrel::ort {
namespace {

OrtResult<std::string> binding_name(std::string_view name) {
  return to_c_string(name, fmt::format("name contains NUL: {}", name));
}

void release_values(std::span<OrtValue* const> values, const std::unordered_set<OrtValue*>& keep) {
  for (OrtValue* v : values)
    if (!keep.contains(v)) release_handle<entry::ReleaseValue>(v);
}

}  // namespace

OrtResult<IoBinding> IoBinding::create(const OnnxSession& session) {
  OrtIoBinding* handle = nullptr;
  if (auto r = call<entry::CreateIoBinding>(session.handle(), &handle); !r) return fail(r.error());
  if (!handle) return fail(OrtError::null_pointer());
  return IoBinding(handle, &session);
}

IoBinding::IoBinding(IoBinding&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)), session_(o.session_) {}

IoBinding& IoBinding::operator=(IoBinding&& o) noexcept {
  if (this != &o) {
    release();
    handle_ = std::exchange(o.handle_, nullptr);
    session_ = o.session_;
  }
  return *this;
}

IoBinding::~IoBinding() { release(); }

void IoBinding::release() { release_handle<entry::ReleaseIoBinding>(std::exchange(handle_, nullptr)); }

OrtResult<void> IoBinding::bind_input(std::string_view name, const OrtTensor& tensor) {
  OrtResult<std::string> c = binding_name(name);
  if (!c) return fail(c.error());
  return call<entry::BindInput>(handle_, c->c_str(), static_cast<const OrtValue*>(tensor.value()));
}

OrtResult<void> IoBinding::bind_output(std::string_view name, const OrtTensor& tensor) {
  OrtResult<std::string> c = binding_name(name);
  if (!c) return fail(c.error());
  return call<entry::BindOutput>(handle_, c->c_str(), static_cast<const OrtValue*>(tensor.value()));
}

OrtResult<void> IoBinding::bind_output_to_device(std::string_view name, const MemoryInfo& memory) {
  OrtResult<std::string> c = binding_name(name);
  if (!c) return fail(c.error());
  return call<entry::BindOutputToDevice>(handle_, c->c_str(), static_cast<const OrtMemoryInfo*>(memory.handle()));
}

OrtResult<void> IoBinding::clear_inputs() {
  OrtResult<Api> api = ort_api();
  if (!api) return fail(api.error());
  OrtResult<entry::ClearBoundInputs::Fn> fn = api->require<entry::ClearBoundInputs>();
  if (!fn) return fail(fn.error());
  (*fn)(handle_);
  return {};
}

OrtResult<void> IoBinding::clear() {
  if (auto r = require_entries<entry::ClearBoundInputs, entry::ClearBoundOutputs>(); !r) return fail(r.error());
  OrtResult<Api> api = ort_api();
  if (!api) return fail(api.error());
  api->get<entry::ClearBoundInputs>()(handle_);
  api->get<entry::ClearBoundOutputs>()(handle_);
  return {};
}

OrtResult<std::vector<std::optional<OrtTensor>>> IoBinding::bound_output_values(std::span<OrtValue* const> keep) {
  const std::unordered_set<OrtValue*> kept(keep.begin(), keep.end());
  OrtResult<DeviceAllocator> allocator = DeviceAllocator::cpu_default();
  if (!allocator) return fail(allocator.error());
  if (auto r = require_entries<entry::GetBoundOutputValues, entry::AllocatorFree>(); !r) return fail(r.error());
  OrtValue** array = nullptr;
  size_t count = 0;
  if (auto r = call<entry::GetBoundOutputValues>(static_cast<const OrtIoBinding*>(handle_), allocator->handle(), &array, &count); !r) {
    return fail(r.error());
  }
  std::vector<std::optional<OrtTensor>> out;
  if (count == 0) return out;
  if (!array) return fail(OrtError::null_pointer());
  const std::vector<OrtValue*> values(array, array + count);
  if (auto r = call<entry::AllocatorFree>(allocator->handle(), static_cast<void*>(array)); !r) {
    release_values(values, kept);  // received, so ours to release
    return fail(r.error());
  }
  out.reserve(count);
  for (size_t i = 0; i < values.size(); ++i) {
    if (kept.contains(values[i])) {
      out.emplace_back(std::nullopt);
      continue;
    }
    OrtResult<OrtTensor> t = OrtTensor::from_ort_value(values[i]);
    if (!t) {
      out.clear();  // the tensors made so far release their values
      release_values(std::span(values).subspan(i), kept);
      return fail(t.error());
    }
    out.emplace_back(std::move(*t));
  }
  return out;
}

OrtResult<std::vector<OrtTensor>> IoBinding::take_outputs() {
  OrtResult<std::vector<std::optional<OrtTensor>>> values = bound_output_values({});
  if (!values) return fail(values.error());
  std::vector<OrtTensor> out;
  out.reserve(values->size());
  for (std::optional<OrtTensor>& v : *values) out.push_back(std::move(*v));
  return out;
}

OrtResult<void> OnnxSession::run_with_binding(const IoBinding& binding) const {
  count_run();
  return call<entry::RunWithBinding>(handle_, static_cast<const OrtRunOptions*>(nullptr),
                                     static_cast<const OrtIoBinding*>(binding.handle()));
}

std::expected<void, GraphRunFailure> OnnxSession::run_with_binding_graph(const IoBinding& binding, int32_t graph_id) const {
  auto before_run = [](OrtError e) {
    return std::unexpected(GraphRunFailure{GraphRunFailure::Stage::BeforeRun, std::move(e)});
  };
  if (auto r = require_entries<entry::RunWithBinding, entry::CreateRunOptions, entry::AddRunConfigEntry,
                               entry::ReleaseRunOptions>();
      !r) {
    return before_run(r.error());
  }
  OrtRunOptions* options = nullptr;
  if (auto r = call<entry::CreateRunOptions>(&options); !r) return before_run(r.error());
  if (!options) return before_run(OrtError::null_pointer());
  struct Release {
    OrtRunOptions* options;
    ~Release() { release_handle<entry::ReleaseRunOptions>(options); }
  } release{options};
  const std::string id = std::to_string(graph_id);
  if (auto r = call<entry::AddRunConfigEntry>(options, "gpu_graph_id", id.c_str()); !r) return before_run(r.error());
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
