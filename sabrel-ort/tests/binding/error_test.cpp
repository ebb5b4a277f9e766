/*
 * Checks both text forms of each OrtError variant and the mapping of errno values to IoError
 * kinds. It also checks that an OrtError converts into the general base::Error and keeps its text
 * under added context.
 */
#include "sabrel-ort/binding/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "lib/base/error.h"

namespace sabrel::ort {
namespace {

TEST(OrtError, DisplayAndDebugFormsOfEveryVariant) {
  // Each case pairs an error with its display text and its debug text; the debug form escapes
  // quotes inside the message, as the -7 case shows, while the display form prints them as they
  // are.
  struct Case {
    OrtError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {OrtError::runtime(1, "x"), "ORT error: x (code: 1)", "Runtime { code: 1, message: \"x\" }"},
      {OrtError::runtime(-7, "bad \"q\""), "ORT error: bad \"q\" (code: -7)", "Runtime { code: -7, message: \"bad \\\"q\\\"\" }"},
      {OrtError::null_pointer(), "Null pointer returned from ORT API", "NullPointer"},
      {OrtError::api_unavailable("GetApi"), "ORT API function unavailable: GetApi", "ApiUnavailable(\"GetApi\")"},
      {OrtError::invalid_argument("model path contains NUL"), "Invalid argument: model path contains NUL",
       "InvalidArgument(\"model path contains NUL\")"},
      {OrtError::session_creation("no"), "Session creation failed: no", "SessionCreation(\"no\")"},
      {OrtError::tokenizer("t"), "Tokenizer error: t", "Tokenizer(\"t\")"},
      {OrtError::cuda("c"), "CUDA error: c", "Cuda(\"c\")"},
      {OrtError::io(IoError::from_errno(ENOENT)), "IO error: No such file or directory (os error 2)",
       "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {OrtError::io(IoError::custom(IoError::Kind::NotFound, "Model file not found: /m.onnx")),
       "IO error: Model file not found: /m.onnx", "Io(Custom { kind: NotFound, error: \"Model file not found: /m.onnx\" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(OrtError, IoKindsAndConversionIntoTheGeneralError) {
  // Only ENOENT and EACCES get kinds of their own here; EIO falls to Other.
  EXPECT_EQ(IoError::from_errno(ENOENT).kind(), IoError::Kind::NotFound);
  EXPECT_EQ(IoError::from_errno(EACCES).kind(), IoError::Kind::PermissionDenied);
  EXPECT_EQ(IoError::from_errno(EIO).kind(), IoError::Kind::Other);
  const OrtError e = OrtError::io(IoError::from_errno(EACCES));
  // io_error() points into the IO variant and is null for any other variant, so it is checked
  // before being dereferenced.
  ASSERT_NE(e.io_error(), nullptr);
  EXPECT_EQ(e.io_error()->os_code(), EACCES);
  EXPECT_EQ(OrtError::cuda("c").io_error(), nullptr);
  // The implicit conversion keeps the ORT text, and context() puts its label and a colon in front
  // of it.
  base::Error general = OrtError::runtime(3, "m");
  EXPECT_EQ(general.context("loading decoder").to_string(), "loading decoder: ORT error: m (code: 3)");
}

}  // namespace
}  // namespace sabrel::ort
