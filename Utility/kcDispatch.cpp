/*
 * Converts the values passed through late-bound calls between their kinds, and creates the label
 * printer document through a replaceable factory. Each As conversion either returns a value or
 * throws EVariantTypeCast naming both kinds in its message. The factory sits behind a mutex.
 * CreateBPACDocument copies it under the lock and calls it after the lock is released, falling
 * back to PlatformBPACDocument when the factory is empty.
 */
#include "kcDispatch.h"

#include <cstdint>
#include <mutex>
#include <utility>

namespace {

[[noreturn]] void CannotConvert(TVariant::TKind aFrom, const char* aTo) {
  throw EVariantTypeCast(std::string("Could not convert variant of type (") + TVariant::KindName(aFrom) +
                         ") into type (" + aTo + ")");
}

std::mutex FactoryLock;
TBPACDocumentFactory Factory;  // empty: the platform's own

}  // namespace

const char* TVariant::KindName(TKind aKind) {
  switch (aKind) {
    case TKind::Empty: return "Empty";
    case TKind::Bool: return "Boolean";
    case TKind::Int: return "Integer";
    case TKind::String: return "String";
    case TKind::Array: return "Array";
    case TKind::Object: return "Dispatch";
  }
  return "Unknown";
}

bool TVariant::AsBool() const {
  switch (zKind) {
    case TKind::Empty: return false;
    case TKind::Bool: return zBool;
    case TKind::Int: return zInt != 0;
    case TKind::String: {
      const std::string t = Trim(zStr);
      if (SameText(t, "true")) return true;
      if (SameText(t, "false")) return false;
      const int64_t n = StrToInt64Def(t, 0);
      // The two defaults tell a parsed zero from text that is no number. "0" yields 0 with both
      // defaults, while "abc" yields 0 and 1 and so falls through to the exception.
      if (n != 0 || StrToInt64Def(t, 1) == 0) return n != 0;
      break;
    }
    default: break;
  }
  CannotConvert(zKind, "Boolean");
}

int32_t TVariant::AsInt() const {
  switch (zKind) {
    case TKind::Empty: return 0;
    // True converts to -1, false to 0.
    case TKind::Bool: return zBool ? -1 : 0;
    case TKind::Int: return zInt;
    case TKind::String: {
      const std::string t = Trim(zStr);
      const int64_t n = StrToInt64Def(t, 0);
      const bool isNumber = n != 0 || StrToInt64Def(t, 1) == 0;
      // A number outside the 32-bit range, such as "3000000000", also throws.
      if (isNumber && n >= INT32_MIN && n <= INT32_MAX) return static_cast<int32_t>(n);
      break;
    }
    default: break;
  }
  CannotConvert(zKind, "Integer");
}

std::string TVariant::AsString() const {
  switch (zKind) {
    case TKind::Empty: return {};
    case TKind::Bool: return zBool ? "True" : "False";
    case TKind::Int: return std::to_string(zInt);
    case TKind::String: return zStr;
    default: break;
  }
  CannotConvert(zKind, "String");
}

const std::vector<TVariant>& TVariant::AsArray() const {
  if (zKind != TKind::Array) CannotConvert(zKind, "Array");
  return zItems;
}

const TDispatchPtr& TVariant::AsObject() const {
  if (zKind != TKind::Object || !zObject) CannotConvert(zKind, "Dispatch");
  return zObject;
}

TDispatchPtr CreateBPACDocument() {
  TBPACDocumentFactory factory;
  {
    std::lock_guard<std::mutex> lock(FactoryLock);
    // Copying under the lock lets the factory run without holding it, so a slow factory does not
    // block SetBPACDocumentFactory.
    factory = Factory;
  }
  TDispatchPtr doc = factory ? factory() : PlatformBPACDocument();
  if (!doc) throw EDispatchError("The document factory returned no object");
  return doc;
}

TBPACDocumentFactory SetBPACDocumentFactory(TBPACDocumentFactory aFactory) {
  std::lock_guard<std::mutex> lock(FactoryLock);
  return std::exchange(Factory, std::move(aFactory));
}
