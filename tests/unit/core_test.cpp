#include <gtest/gtest.h>

#include <thread>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

using namespace vorn;

namespace {

struct Status : ErrorDetail {
  int code = 0;
};

TEST(CoreError, WrappingKeepsCauseAndDetail) {
  auto detail = std::make_shared<Status>();
  detail->code = 404;
  Error inner = Error::WithDetail("not found", detail);
  Error outer = Error::Wrapf(Error::Wrapf(inner, "loading {}: ", "x"), "step: ");
  EXPECT_EQ(outer.Text(), "step: loading x: not found");
  ASSERT_NE(outer.As<Status>(), nullptr);
  EXPECT_EQ(outer.As<Status>()->code, 404);
  EXPECT_TRUE(Error::Wrapf(ErrCancelled, "cannot reach e: ").Is(ErrCancelled));
  EXPECT_FALSE(outer.Is(ErrCancelled));
  EXPECT_FALSE(Error::New("context canceled").Is(ErrCancelled));
}

TEST(CoreContext, CancelReachesChildrenAndWaits) {
  ContextPtr root = Context::Background()->WithCancel();
  ContextPtr child = root->WithCancel();
  ContextPtr grandchild = child->WithTimeout(std::chrono::hours(1));
  bool called = false;
  grandchild->OnDone([&] { called = true; });
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    root->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(grandchild->SleepFor(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  t.join();
  EXPECT_TRUE(called);
  EXPECT_TRUE(grandchild->Err().Is(ErrCancelled));
  // A child made after the cancel starts cancelled.
  EXPECT_TRUE(root->WithCancel()->Done());
}

TEST(CoreContext, Deadline) {
  ContextPtr c = Context::Background()->WithTimeout(std::chrono::milliseconds(20));
  EXPECT_FALSE(c->SleepFor(std::chrono::seconds(5)));
  EXPECT_TRUE(c->Err().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(Context::Background()->SleepFor(std::chrono::milliseconds(1)));
}

TEST(CoreText, Quote) {
  EXPECT_EQ(Quote("yaml"), "\"yaml\"");
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

}  // namespace
