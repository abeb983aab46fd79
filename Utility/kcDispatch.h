#pragma once
// A small late-bound call interface: objects answer calls addressed by
// dispatch id with a handful of value types. The label printer SDK is reached
// through it, whether that is the COM component on Windows or the simulated
// SDK on Linux.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kcTools.h"

class IDispatchTarget;
using TDispatchPtr = std::shared_ptr<IDispatchTarget>;

// A value passed to or returned from a late-bound call.
class TVariant {
 public:
  enum class TKind { Empty, Bool, Int, String, Array, Object };

  TVariant() = default;
  TVariant(bool aValue) : zKind(TKind::Bool), zBool(aValue) {}
  TVariant(int32_t aValue) : zKind(TKind::Int), zInt(aValue) {}
  TVariant(std::string aValue) : zKind(TKind::String), zStr(std::move(aValue)) {}
  TVariant(const char* aValue) : zKind(TKind::String), zStr(aValue) {}
  TVariant(std::vector<TVariant> aItems) : zKind(TKind::Array), zItems(std::move(aItems)) {}
  TVariant(TDispatchPtr aObject) : zKind(TKind::Object), zObject(std::move(aObject)) {}

  TKind Kind() const { return zKind; }
  bool IsEmpty() const { return zKind == TKind::Empty; }

  // Conversions in the usual variant manner; EVariantTypeCast when the value
  // cannot be converted (an object to text, a word to a number, …).
  bool AsBool() const;
  int32_t AsInt() const;
  std::string AsString() const;
  // The elements of an array; EVariantTypeCast for any other kind.
  const std::vector<TVariant>& AsArray() const;
  // The object; EVariantTypeCast for any other kind or an empty object.
  const TDispatchPtr& AsObject() const;

  // The kind's name, for error texts and journals.
  static const char* KindName(TKind aKind);

 private:
  TKind zKind = TKind::Empty;
  bool zBool = false;
  int32_t zInt = 0;
  std::string zStr;
  std::vector<TVariant> zItems;
  TDispatchPtr zObject;
};

enum class TInvokeKind { Method, PropertyGet };

// An object that answers late-bound calls.
class IDispatchTarget {
 public:
  virtual ~IDispatchTarget() = default;
  // Arguments in their natural order (first argument first). Raises
  // EDispatchError (or a subclass) when the call fails.
  virtual TVariant Invoke(int aDispId, TInvokeKind aKind, const std::vector<TVariant>& aArgs) = 0;
};

// A late-bound call failed; the message is the object's own error text.
class EDispatchError : public EKCError {
 public:
  using EKCError::EKCError;
};

// A value of the wrong kind for a conversion.
class EVariantTypeCast : public EDispatchError {
 public:
  using EDispatchError::EDispatchError;
};

// Creates the label printer SDK's document object. Raises (for example when
// the SDK's class is not registered); callers treat any error as "no SDK".
using TBPACDocumentFactory = std::function<TDispatchPtr()>;

// Creates a document through the current factory.
TDispatchPtr CreateBPACDocument();
// Replaces the factory for the whole process and returns the previous one; an
// empty function restores the platform's own. Meant for tests.
TBPACDocumentFactory SetBPACDocumentFactory(TBPACDocumentFactory aFactory);
// The platform's own factory: the SDK's COM class on Windows; on Linux our own
// document that prints SVG templates over IPP, or the simulated SDK when the
// environment variable KVBPAC_SIM is set.
TDispatchPtr PlatformBPACDocument();
// True where the platform's own SDK is the simulated one (Linux with KVBPAC_SIM set).
bool PlatformBPACIsSimulated();
// The file extension of the templates the platform's document opens, with its
// dot: ".lbx" for the SDK and the simulator, ".svg" for the IPP document.
std::string PlatformTemplateExtension();
