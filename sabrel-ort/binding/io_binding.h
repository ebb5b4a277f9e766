// IO bindings: inputs and outputs bound by name for runs of one session.
//
// Inputs and preallocated outputs are bound to tensors the caller keeps alive
// and in place until the bindings are cleared or the binding is released;
// outputs the runtime should allocate are bound to a device. Binding a name
// again replaces what it was bound to. After a run the bound outputs are taken
// back as tensors; an output bound to a device then holds the value the run
// made, which a later run would write into again, so it is bound again before
// that run when the value has been taken. A binding refers to its session
// without owning it and must be released before it. It holds no lock and is
// used by one thread at a time; the session may serve other threads.
//
// Names are turned into NUL-terminated text for the C API; a `BindingName`
// does that once, for callers that bind the same names at every step.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sabrel-ort/binding/error.h"
#include "sabrel-ort/binding/memory.h"
#include "sabrel-ort/binding/value.h"

struct OrtIoBinding;

namespace sabrel::ort {

class OnnxSession;

// A name checked once for the C API (no NUL inside) and kept NUL-terminated.
class BindingName {
 public:
  // A name with NUL fails "name contains NUL: <name>".
  static OrtResult<BindingName> make(std::string_view name);

  const char* c_str() const { return name_.c_str(); }
  const std::string& str() const { return name_; }

 private:
  explicit BindingName(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

class IoBinding {
 public:
  static OrtResult<IoBinding> create(const OnnxSession& session);

  IoBinding(IoBinding&& o) noexcept;
  IoBinding& operator=(IoBinding&& o) noexcept;
  IoBinding(const IoBinding&) = delete;
  IoBinding& operator=(const IoBinding&) = delete;
  ~IoBinding();

  // A name with NUL fails "name contains NUL: <name>" and binds nothing.
  OrtResult<void> bind_input(std::string_view name, const OrtTensor& tensor);
  OrtResult<void> bind_output(std::string_view name, const OrtTensor& tensor);
  OrtResult<void> bind_output_to_device(std::string_view name, const MemoryInfo& memory);
  OrtResult<void> bind_input(const BindingName& name, const OrtTensor& tensor);
  OrtResult<void> bind_input(const BindingName& name, const OrtValueHandle& value);
  OrtResult<void> bind_output(const BindingName& name, const OrtTensor& tensor);
  OrtResult<void> bind_output_to_device(const BindingName& name, const MemoryInfo& memory);
  OrtResult<void> clear_inputs();
  // Inputs and outputs; both entries are checked before either is called.
  OrtResult<void> clear();

  // One entry per bound output, in the runtime's order: none for a handle in
  // `keep` (left to its owner), otherwise a tensor owning the value. On
  // failure every value received and not kept is released.
  OrtResult<std::vector<std::optional<OrtTensor>>> bound_output_values(std::span<OrtValue* const> keep);
  // Every bound output as a tensor.
  OrtResult<std::vector<OrtTensor>> take_outputs();
  // Every bound output's value, not yet described, in the runtime's order.
  // `out` is cleared and refilled (its capacity kept for the next call).
  OrtResult<void> take_output_values(std::vector<OrtValueHandle>& out);

  OrtIoBinding* handle() const { return handle_; }
  const OnnxSession& session() const { return *session_; }

 private:
  IoBinding(OrtIoBinding* handle, const OnnxSession* session) : handle_(handle), session_(session) {}
  void release();
  // The bound output values, received into `values_`; each wrapped by `wrap`
  // in order, or left unwrapped when in `keep`.
  template <class Wrap>
  OrtResult<void> collect_outputs(std::span<OrtValue* const> keep, Wrap&& wrap);

  OrtIoBinding* handle_ = nullptr;
  const OnnxSession* session_ = nullptr;
  std::vector<OrtValue*> values_;  // the last values received, reused between calls
};

}  // namespace sabrel::ort
