/*
 * Checks how errors are wrapped, joined, matched and turned into text. Wrapping lengthens the text
 * but keeps the identity, so Is and AsWire still find the original underneath. The last two tests
 * cover stack traces and the conversion of thrown values into errors that carry one.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/json.h"
#include "core/tasks.h"

using namespace quillmar::core;

TEST(Error, WrapChainsTextsAndKeepsIdentity) {
  Error sentinel = Error::Sentinel("invalid request params");
  Error inner = Error::Wrap(sentinel, "decode");
  Error outer = Error::Wrap(inner, "quillmar/hello");
  EXPECT_EQ(outer.text(), "quillmar/hello: decode: invalid request params");
  EXPECT_TRUE(outer.Is(sentinel));
  EXPECT_FALSE(outer.Is(Error::Sentinel("invalid request params")));  // identity, not text
  EXPECT_TRUE(Error().ok());
  EXPECT_EQ(Error().detailed(), "<nil>");
}

TEST(Error, JoinPutsOneFailurePerLine) {
  Error s = Error::Sentinel("invalid request params");
  // The empty error in the middle is no failure and adds no line; a join of nothing but empty
  // errors is itself ok.
  Error j = Error::Join({Error::New("field a: bad"), Error(), s});
  EXPECT_EQ(j.text(), "field a: bad\ninvalid request params");
  EXPECT_TRUE(j.Is(s));
  EXPECT_TRUE(Error::Join({Error(), Error()}).ok());
}

TEST(Error, WireErrorIsFoundThroughWraps) {
  WireError w{1404, "not found", Json{{"entityType", "x"}}};
  Error e = Error::Wrap(Error::Wrap(Error::Wire(w), "load"), "call");
  auto got = e.AsWire();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->code, 1404);
  EXPECT_EQ(got->data->at("entityType"), "x");
  EXPECT_FALSE(Error::New("plain").AsWire().has_value());
}

TEST(Error, ErrnoTextsFollowGo) {
  EXPECT_EQ(Error::Errno("open", "/nope", ENOENT).text(), "open /nope: no such file or directory");
  // The lower-case start matters: strerror on Linux gives "Permission denied".
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

TEST(Error, StackTracesAreAttachedOnce) {
  Error plain = Error::New("boom");
  Error withStack = EnsureStacktrace(plain);
  EXPECT_TRUE(withStack.HasStack());
  EXPECT_EQ(withStack.text(), "boom");
  EXPECT_TRUE(withStack.Is(plain));
  Error again = EnsureStacktrace(withStack);
  // The second call keeps the first stack, which was taken closer to where the error arose.
  EXPECT_EQ(again.stack(), withStack.stack());
  EXPECT_NE(withStack.detailed().find("boom\n"), std::string::npos);
}

TEST(Error, FaultValuesBecomeErrors) {
  // A thrown int is neither a Panic nor a std::exception, so its value 42 is lost and the text
  // says unknown fault.
  struct Case {
    std::function<void()> raise;
    std::string text;
  } cases[] = {
      {[] { throw Panic("index out of range"); }, "panic with value: index out of range"},
      {[] { throw ErrorPanic(Error::New("an error value")); }, "an error value"},
      {[] { throw std::runtime_error("runtime"); }, "runtime"},
      {[] { throw 42; }, "panic with value: unknown fault"},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
      FAIL() << "did not throw";
    } catch (...) {
      // The conversion has to happen inside the handler, as std::current_exception is null outside
      // one.
      Error e = ErrFromPanicValue(std::current_exception());
      EXPECT_EQ(e.text(), c.text);
      EXPECT_TRUE(e.HasStack()) << c.text;
    }
  }
}
