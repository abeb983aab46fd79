// Variant conversions (what the adapter reads from the SDK's answers) and the
// replaceable document factory.
#include <gtest/gtest.h>

#include <optional>

#include "kcDispatch.h"

namespace {

// One row of the conversion table: a value and what AsBool, AsInt and AsString give for it, where
// nullopt means that conversion must throw EVariantTypeCast.
struct TConversion {
  TVariant Value;
  std::optional<bool> Bool;  // nullopt: the conversion raises
  std::optional<int32_t> Int;
  std::optional<std::string> Str;
};

TEST(Variant, Conversions) {
  // True reads as -1 as an integer; strings give booleans whatever their case and with spaces
  // around (" false "), while "yes" and "" raise; "2147483648" is one past the int32 maximum, so
  // AsInt raises though AsBool gives true.
  const TConversion cases[] = {
      {TVariant(), false, 0, ""},
      {TVariant(true), true, -1, "True"},
      {TVariant(false), false, 0, "False"},
      {TVariant(int32_t{0}), false, 0, "0"},
      {TVariant(int32_t{-7}), true, -7, "-7"},
      {TVariant("TRUE"), true, std::nullopt, "TRUE"},
      {TVariant(" false "), false, std::nullopt, " false "},
      {TVariant("0"), false, 0, "0"},
      {TVariant("12"), true, 12, "12"},
      {TVariant("2147483648"), true, std::nullopt, "2147483648"},
      {TVariant("yes"), std::nullopt, std::nullopt, "yes"},
      {TVariant(""), std::nullopt, std::nullopt, ""},
      {TVariant(std::vector<TVariant>{TVariant("A")}), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const TConversion& c : cases) {
    // The trace adds the text only for strings, since AsString on an array would itself throw
    // here.
    SCOPED_TRACE(std::string(TVariant::KindName(c.Value.Kind())) + " " +
                 (c.Value.Kind() == TVariant::TKind::String ? c.Value.AsString() : ""));
    if (c.Bool) EXPECT_EQ(c.Value.AsBool(), *c.Bool);
    else EXPECT_THROW(c.Value.AsBool(), EVariantTypeCast);
    if (c.Int) EXPECT_EQ(c.Value.AsInt(), *c.Int);
    else EXPECT_THROW(c.Value.AsInt(), EVariantTypeCast);
    if (c.Str) EXPECT_EQ(c.Value.AsString(), *c.Str);
    else EXPECT_THROW(c.Value.AsString(), EVariantTypeCast);
  }
  EXPECT_THROW(TVariant("A").AsArray(), EVariantTypeCast);
  EXPECT_THROW(TVariant(TDispatchPtr()).AsObject(), EVariantTypeCast);
}

// SetBPACDocumentFactory returns the factory it replaced, which is put back at the end so later
// tests create documents as before.
TEST(DocumentFactory, ReplacedAndRestored) {
  struct TNull : IDispatchTarget {
    TVariant Invoke(int, TInvokeKind, const std::vector<TVariant>&) override { return {}; }
  };
  const auto mine = std::make_shared<TNull>();
  const TBPACDocumentFactory old = SetBPACDocumentFactory([mine] { return mine; });
  EXPECT_EQ(CreateBPACDocument(), mine);
  SetBPACDocumentFactory([] { return TDispatchPtr(); });
  EXPECT_THROW(CreateBPACDocument(), EDispatchError);  // a factory giving nothing is a failure
  SetBPACDocumentFactory(old);
}

}  // namespace
