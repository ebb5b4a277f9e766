// IO bindings: inputs and outputs bound by name for runs of one session.
//
// Inputs and preallocated outputs are bound to tensors the caller keeps alive
// and in place until the bindings are cleared or the binding is released;
// outputs the runtime should allocate are bound to a device. After a run the
// bound outputs are taken back as tensors. A binding refers to its session
// without owning it and must be released before it. It holds no lock and is
// used by one thread at a time; the session may serve other threads.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sabrel-ort/binding/error.h"
#include "sabrel-ort/binding/memory.h"
#include "sabrel-ort/binding/value.h"

struct OrtIoBinding;

namespace sabrel::ort {

class OnnxSession;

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
  OrtResult<void> clear_inputs();
  // Inputs and outputs; both entries are checked before either is called.
  OrtResult<void> clear();

  // One entry per bound output, in the runtime's order: none for a handle in
  // `keep` (left to its owner), otherwise a tensor owning the value. On
  // failure every value received and not kept is released.
  OrtResult<std::vector<std::optional<OrtTensor>>> bound_output_values(std::span<OrtValue* const> keep);
  // Every bound output as a tensor.
  OrtResult<std::vector<OrtTensor>> take_outputs();

  OrtIoBinding* handle() const { return handle_; }
  const OnnxSession& session() const { return *session_; }

 private:
  IoBinding(OrtIoBinding* handle, const OnnxSession* session) : handle_(handle), session_(session) {}
  void release();

  OrtIoBinding* handle_ = nullptr;
  const OnnxSession* session_ = nullptr;
};

}  // namespace sabrel::ort
