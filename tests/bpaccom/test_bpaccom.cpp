// COM plumbing: apartment initialisation, the argument block of
// IDispatch::Invoke, and values and errors travelling through a real
// IDispatch in both directions.
#include <gtest/gtest.h>

#include <thread>

#include "ComSupport.h"
#include "kcComInit.h"

namespace {

using kcwin::TComDispatch;
using kcwin::TComPtr;
using kcwin::TDispatchServer;

// The count left after one AddRef and its Release, that is the current count, read without
// changing it.
ULONG RefCount(IUnknown* aObject) {
  aObject->AddRef();
  return aObject->Release();
}

// Records the last call and answers with its first argument, or raises.
class TEcho : public IDispatchTarget {
 public:
  int DispId = 0;
  TInvokeKind Kind = TInvokeKind::Method;
  std::vector<TVariant> Args;

  // The call is recorded before id 99 raises, so a test can still inspect a call that failed.
  TVariant Invoke(int aDispId, TInvokeKind aKind, const std::vector<TVariant>& aArgs) override {
    DispId = aDispId;
    Kind = aKind;
    Args = aArgs;
    if (aDispId == 99) throw EDispatchError("Printer jammed");
    return aArgs.empty() ? TVariant() : aArgs[0];
  }
};

// A client wrapper talking to a server wrapper around aTarget, through COM's
// own IDispatch::Invoke.
std::shared_ptr<TComDispatch> ThroughCom(const std::shared_ptr<IDispatchTarget>& aTarget) {
  return std::make_shared<TComDispatch>(TComPtr<IDispatch>(TDispatchServer::Create(aTarget)));
}

TEST(ComInit, AFailedInitialisationIsNotBalanced) {
  std::thread([] {
    // the thread already lives in a single-threaded apartment
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
      TComInit com;
      EXPECT_FALSE(com.Initialized());
    }
    // still initialised: a wrongly balanced CoUninitialize would have ended the apartment
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    // Two calls balance the two successful CoInitializeEx calls, since S_FALSE also counts.
    CoUninitialize();
    CoUninitialize();
  }).join();
  // The S_FALSE at 254 shows that TComInit entered the multithreaded apartment; the CoUninitialize
  // at 255 balances that one call.
  std::thread([] {
    TComInit outer;
    EXPECT_TRUE(outer.Initialized());
    {
      TComInit inner;  // S_FALSE: already in the apartment, balanced all the same
      EXPECT_TRUE(inner.Initialized());
    }
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
  }).join();
}

TEST(ComDispArgs, LastArgumentFirstAndClearedAfterTheCall) {
  TComInit com;
  auto object = ThroughCom(std::make_shared<TEcho>());
  IDispatch* raw = object->Dispatch();
  // Measured after the wrapper exists, so any later difference comes from TDispArgs alone.
  const ULONG before = RefCount(raw);
  {
    // IDispatch expects arguments in reverse order, so slot 0 holds the last argument, the object,
    // and slot 2 holds the first.
    kcwin::TDispArgs args({TVariant("first"), TVariant(int32_t{2}), TVariant(TDispatchPtr(object))});
    const auto& slots = args.Slots();
    ASSERT_EQ(args.Params()->cArgs, 3u);
    EXPECT_EQ(args.Params()->cNamedArgs, 0u);
    EXPECT_EQ(slots[0].vt, VT_DISPATCH);
    EXPECT_EQ(slots[0].pdispVal, raw);
    EXPECT_EQ(slots[1].vt, VT_I4);
    EXPECT_EQ(slots[1].lVal, 2);
    ASSERT_EQ(slots[2].vt, VT_BSTR);
    EXPECT_STREQ(slots[2].bstrVal, L"first");
    // Holding the object in an argument slot adds exactly one reference; leaving the scope must
    // release it, as checked at 277.
    EXPECT_EQ(RefCount(raw), before + 1);
  }
  EXPECT_EQ(RefCount(raw), before);
}

TEST(ComDispatch, ValuesTravelBothWays) {
  TComInit com;
  auto echo = std::make_shared<TEcho>();
  auto object = ThroughCom(echo);
  // Covers empty, both booleans, a negative integer, an empty string, a multi-byte UTF-8 string
  // with a line end and quotes, and arrays including an empty one, each converted to a VARIANT and
  // back.
  const TVariant values[] = {
      TVariant(),
      TVariant(true),
      TVariant(false),
      TVariant(int32_t{-268435456}),
      TVariant(""),
      TVariant("K\xC3\xB8" "benhavn \xE2\x82\xAC \r\n\"x\""),
      TVariant(std::vector<TVariant>{TVariant("Label Printer A"), TVariant("Label Printer B")}),
      TVariant(std::vector<TVariant>{}),
  };
  for (const TVariant& v : values) {
    SCOPED_TRACE(TVariant::KindName(v.Kind()));
    // A second argument, 7, checks that argument order survives the reversal in both directions.
    const TVariant back = object->Invoke(36, TInvokeKind::Method, {v, TVariant(int32_t{7})});
    EXPECT_EQ(echo->DispId, 36);
    EXPECT_EQ(echo->Kind, TInvokeKind::Method);
    ASSERT_EQ(echo->Args.size(), 2u);
    EXPECT_EQ(echo->Args[1].AsInt(), 7);
    // Both the argument the target received and the returned value must match the value that was
    // sent.
    for (const TVariant& got : {echo->Args[0], back}) {
      ASSERT_EQ(got.Kind(), v.Kind());
      // Arrays are compared element by element as strings, because the elements here are all
      // strings.
      if (v.Kind() == TVariant::TKind::Array) {
        ASSERT_EQ(got.AsArray().size(), v.AsArray().size());
        for (size_t i = 0; i < v.AsArray().size(); ++i)
          EXPECT_EQ(got.AsArray()[i].AsString(), v.AsArray()[i].AsString());
      } else {
        EXPECT_EQ(got.AsString(), v.AsString());
      }
    }
  }
  // a property read arrives as one
  object->Invoke(4, TInvokeKind::PropertyGet, {});
  EXPECT_EQ(echo->Kind, TInvokeKind::PropertyGet);
}

TEST(ComDispatch, ObjectsComeBackAsCallableObjects) {
  TComInit com;
  auto inner = std::make_shared<TEcho>();
  auto outer = ThroughCom(std::make_shared<TEcho>());
  // A plain target is passed as an argument; it crosses COM as an IDispatch and returns as an
  // object whose calls still reach inner, as the check at 323 confirms.
  const TVariant got = outer->Invoke(4, TInvokeKind::Method, {TVariant(TDispatchPtr(inner))});
  EXPECT_EQ(got.AsObject()->Invoke(11, TInvokeKind::Method, {TVariant("P1")}).AsString(), "P1");
  EXPECT_EQ(inner->DispId, 11);
}

TEST(ComDispatch, AnErrorOfTheObjectKeepsItsMessage) {
  TComInit com;
  auto object = ThroughCom(std::make_shared<TEcho>());
  try {
    // Id 99 makes TEcho raise, and its message must survive the COM round trip unchanged.
    object->Invoke(99, TInvokeKind::Method, {});
    FAIL() << "no error raised";
  } catch (const EDispatchError& e) {
    EXPECT_STREQ(e.what(), "Printer jammed");
  }
}

TEST(ComDispatch, AClassThatIsNotRegisteredRaises) {
  TComInit com;
  // A made-up class id that is not expected to be registered.
  const CLSID nowhere = {0x1A2B3C4D, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
  try {
    kcwin::CreateComDispatch(nowhere, IID_IDispatch);
    FAIL() << "no error raised";
  } catch (const EDispatchError& e) {
    // Only a non-empty message is required, since the text comes from the system.
    EXPECT_STRNE(e.what(), "");
  }
}

}  // namespace
