/*
 * Tests how the binding reaches the runtime's API table through FakeOrt. The cases cover the
 * version it requests, how the fetched table is kept and fetched again, failures when the base,
 * GetApi or the table is missing, and how statuses become errors and are released. They also check
 * required and optional entries one by one, and the refusal to pass text that contains NUL.
 */
#include "sabrel-ort/binding/api.h"

#include <gtest/gtest.h>

#include "sabrel-ort/binding/memory.h"
#include "sabrel-ort/tests/fake_ort.h"

namespace sabrel::ort {
namespace {

using testing::FakeOrt;

// 27 is the API version the binding is expected to request from the runtime.
TEST(OrtApi, RequestsVersion27OfTheRealRuntime) {
  FakeOrt fake;
  ASSERT_TRUE(ort_api());
  EXPECT_EQ(fake.requested_version(), 27u);
}

// The table is fetched by the first call and kept; setting the hook again
// makes the next call fetch it anew.
TEST(OrtApi, TheTableIsFetchedOnce) {
  FakeOrt fake;
  // Three operations share a single fetch of the table.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(MemoryInfo::cpu());
  EXPECT_EQ(fake.table_requests(), 1);
  set_api_base_hook(nullptr);  // the real runtime's
  ASSERT_TRUE(MemoryInfo::cpu());
  EXPECT_EQ(fake.table_requests(), 1);
  fake.break_table();
  // A failed fetch is not kept, so each of these two calls asks again, raising the count from 1 to
  // 3.
  EXPECT_EQ(MemoryInfo::cpu().error().to_string(), "Null pointer returned from ORT API");
  EXPECT_EQ(MemoryInfo::cpu().error().to_string(), "Null pointer returned from ORT API");  // not kept: asked again
  EXPECT_EQ(fake.table_requests(), 3);
}

TEST(OrtApi, MissingBaseGetApiOrTableFailsEveryOperation) {
  struct Case {
    void (*breakage)(FakeOrt&);
    const char* display;
  };
  // A missing base and a missing table give the same null-pointer error, while a missing GetApi
  // names the function.
  const Case cases[] = {
      {[](FakeOrt& f) { f.break_base(); }, "Null pointer returned from ORT API"},
      {[](FakeOrt& f) { f.break_get_api(); }, "ORT API function unavailable: GetApi"},
      {[](FakeOrt& f) { f.break_table(); }, "Null pointer returned from ORT API"},
  };
  for (const Case& c : cases) {
    FakeOrt fake;
    c.breakage(fake);
    auto api = ort_api();
    ASSERT_FALSE(api);
    EXPECT_EQ(api.error().to_string(), c.display);
    // An operation of the binding fails the same way.
    auto info = MemoryInfo::cpu();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().to_string(), c.display);
  }
}

TEST(OrtApi, StatusesBecomeRuntimeErrorsAndAreReleased) {
  FakeOrt fake;
  // A null status means success, and there is nothing to release.
  EXPECT_TRUE(check_status(nullptr));
  EXPECT_EQ(fake.released_statuses(), 0);

  struct Case {
    int code;
    const char* message;  // null: the runtime gives no message
    const char* display;
  };
  // The second case covers a status without a message; the third shows that ill-formed bytes in a
  // message are replaced in the displayed text.
  const Case cases[] = {
      {1, "x", "ORT error: x (code: 1)"},
      {6, nullptr, "ORT error: <no ORT error message> (code: 6)"},
      {2, "bad \xff byte \xe2\x82", "ORT error: bad \xef\xbf\xbd byte \xef\xbf\xbd (code: 2)"},
  };
  int released = 0;
  for (const Case& c : cases) {
    auto r = check_status(fake.status(c.code, c.message));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OrtError::Kind::Runtime);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().to_string(), c.display);
    // Each failing status is released exactly once.
    EXPECT_EQ(fake.released_statuses(), ++released);
  }
}

TEST(OrtApi, StatusReadersMissing) {
  for (bool code_missing : {true, false}) {
    FakeOrt fake;
    if (code_missing) {
      // When either reader is missing, the error names that entry, yet the status is still
      // released.
      fake.remove<entry::GetErrorCode>();
    } else {
      fake.remove<entry::GetErrorMessage>();
    }
    auto r = check_status(fake.status(1, "x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              code_missing ? "ORT API function unavailable: GetErrorCode" : "ORT API function unavailable: GetErrorMessage");
    EXPECT_EQ(fake.released_statuses(), 1);
  }
  // Without ReleaseStatus the status is not released, and the error is still reported.
  FakeOrt fake;
  fake.remove<entry::ReleaseStatus>();
  OrtStatus* s = fake.status(3, "kept");
  auto r = check_status(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "ORT error: kept (code: 3)");
  EXPECT_EQ(fake.released_statuses(), 0);
  // The test releases the status itself with the real function, because the binding could not.
  FakeOrt::real<entry::ReleaseStatus>()(s);
}

TEST(OrtApi, RequiredEntriesAreCheckedInOrderAndOptionalOnesSkipped) {
  FakeOrt fake;
  fake.remove<entry::GetDimensions>();
  fake.remove<entry::GetDimensionsCount>();
  // The first missing entry in template order is reported, so GetDimensionsCount comes before
  // GetDimensions.
  auto r = require_entries<entry::GetTensorElementType, entry::GetDimensionsCount, entry::GetDimensions>();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "ORT API function unavailable: GetDimensionsCount");

  fake.remove<entry::SetIntraOpNumThreads>();
  // A missing optional entry is skipped, and the call still succeeds.
  EXPECT_TRUE(call_optional<entry::SetIntraOpNumThreads>(static_cast<OrtSessionOptions*>(nullptr), 4));
  auto missing = call<entry::GetDimensions>(static_cast<const OrtTensorTypeAndShapeInfo*>(nullptr), static_cast<int64_t*>(nullptr), size_t{0});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), OrtError::api_unavailable("GetDimensions"));
}

TEST(OrtApi, TextWithNulNeverCrosses) {
  auto ok = to_c_string("name", "environment name contains NUL");
  ASSERT_TRUE(ok);
  EXPECT_STREQ(ok->c_str(), "name");
  // The explicit length keeps the embedded NUL in the view, and the caller's message becomes the
  // error text.
  auto bad = to_c_string(std::string_view("na\0me", 5), "environment name contains NUL");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Invalid argument: environment name contains NUL");
}

}  // namespace
}  // namespace sabrel::ort
