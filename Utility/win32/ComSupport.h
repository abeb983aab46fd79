#pragma once
// COM plumbing for late-bound calls: VARIANT <-> TVariant, the argument block
// of IDispatch::Invoke, a client wrapper that makes an IDispatch answer as an
// IDispatchTarget, and a server wrapper that makes an IDispatchTarget answer
// as an IDispatch.

#include "WinSupport.h"

#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <utility>
#include <vector>

#include "kcDispatch.h"

namespace kcwin {

// The label printer SDK's document class and the interface asked of it.
inline constexpr GUID CLSID_BPACDocument = {
    0xB940C105, 0x7F01, 0x46FE, {0xBF, 0x41, 0xE0, 0x40, 0xB9, 0xBD, 0xA8, 0x3D}};
inline constexpr GUID IID_BPACDocument = {
    0x6C3849F8, 0x7608, 0x4804, {0xA9, 0xBB, 0x24, 0x1F, 0x95, 0x4A, 0x3A, 0xA4}};

// Text of an HRESULT: the system's message, or the value in hex.
std::string HResultText(HRESULT aCode);

// An owning reference to a COM interface.
template <typename T>
class TComPtr {
 public:
  TComPtr() = default;
  // Takes over a reference the caller already holds.
  explicit TComPtr(T* aPtr) : zPtr(aPtr) {}
  ~TComPtr() { Reset(); }
  TComPtr(const TComPtr& o) : zPtr(o.zPtr) {
    if (zPtr) zPtr->AddRef();
  }
  TComPtr(TComPtr&& o) noexcept : zPtr(std::exchange(o.zPtr, nullptr)) {}
  TComPtr& operator=(TComPtr o) noexcept {
    std::swap(zPtr, o.zPtr);
    return *this;
  }
  T* Get() const { return zPtr; }
  T* operator->() const { return zPtr; }
  explicit operator bool() const { return zPtr != nullptr; }
  // For out-parameters: releases what is held and hands out the slot.
  T** Put() {
    Reset();
    return &zPtr;
  }
  void Reset() {
    if (zPtr) std::exchange(zPtr, nullptr)->Release();
  }
  // A new reference for the caller (AddRef'ed).
  T* Detach() { return std::exchange(zPtr, nullptr); }

 private:
  T* zPtr = nullptr;
};

// A VARIANT that is cleared when it goes out of scope.
class TComVariant {
 public:
  TComVariant() { VariantInit(&zValue); }
  ~TComVariant() { VariantClear(&zValue); }
  TComVariant(const TComVariant&) = delete;
  TComVariant& operator=(const TComVariant&) = delete;
  VARIANT* Get() { return &zValue; }
  const VARIANT& Ref() const { return zValue; }

 private:
  VARIANT zValue;
};

// Fills aOut (which must be empty) with aValue: strings become BSTRs, objects
// an AddRef'ed IDispatch. Raises EVariantTypeCast for what cannot be held.
void ToVariant(const TVariant& aValue, VARIANT& aOut);
// Reads a VARIANT (by-reference values followed); one-dimensional SAFEARRAYs
// become arrays from lower to upper bound, IDispatch/IUnknown objects client
// wrappers. Raises EVariantTypeCast for other types.
TVariant FromVariant(const VARIANT& aValue);

// The arguments of one IDispatch::Invoke call, stored last argument first as
// the call expects them, and cleared (BSTRs freed, objects released) when the
// block goes out of scope.
class TDispArgs {
 public:
  explicit TDispArgs(const std::vector<TVariant>& aArgs);
  ~TDispArgs();
  TDispArgs(const TDispArgs&) = delete;
  TDispArgs& operator=(const TDispArgs&) = delete;
  DISPPARAMS* Params() { return &zParams; }
  // The raw slots, last argument first.
  const std::vector<VARIANT>& Slots() const { return zSlots; }

 private:
  std::vector<VARIANT> zSlots;
  DISPPARAMS zParams{};
};

// Calls an IDispatch by dispatch id. Errors raised by the object arrive as
// EDispatchError with the object's description.
class TComDispatch : public IDispatchTarget {
 public:
  explicit TComDispatch(TComPtr<IDispatch> aDispatch) : zDispatch(std::move(aDispatch)) {}
  TVariant Invoke(int aDispId, TInvokeKind aKind, const std::vector<TVariant>& aArgs) override;
  IDispatch* Dispatch() const { return zDispatch.Get(); }

 private:
  TComPtr<IDispatch> zDispatch;
};

// CoCreateInstance of aClass asking for aInterface (which must be IDispatch or
// a dual interface derived from it). Raises EDispatchError with the system's
// text, e.g. "Class not registered".
TDispatchPtr CreateComDispatch(const CLSID& aClass, const IID& aInterface);

// Serves an IDispatchTarget to COM clients: IUnknown, IDispatch and, when
// given, one more interface id that is answered with the same object.
// Exceptions become DISP_E_EXCEPTION with the message as description.
class TDispatchServer : public IDispatch {
 public:
  // Returns a new object with a reference count of one.
  static IDispatch* Create(TDispatchPtr aTarget, const IID* aExtraInterface = nullptr);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID aIid, void** aOut) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* aCount) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT aIndex, LCID aLocale, ITypeInfo** aInfo) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID aIid, LPOLESTR* aNames, UINT aCount, LCID aLocale,
                                          DISPID* aIds) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID aDispId, REFIID aIid, LCID aLocale, WORD aFlags, DISPPARAMS* aParams,
                                   VARIANT* aResult, EXCEPINFO* aExcep, UINT* aArgErr) override;

  // Server objects alive in this module (for DllCanUnloadNow).
  static long LiveObjects();

 private:
  TDispatchServer(TDispatchPtr aTarget, const IID* aExtraInterface);
  virtual ~TDispatchServer();

  std::atomic<ULONG> zRefs{1};
  TDispatchPtr zTarget;
  bool zHasExtra = false;
  IID zExtra{};
};

}  // namespace kcwin
