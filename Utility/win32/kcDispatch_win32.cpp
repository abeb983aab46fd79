// Late-bound calls through COM: the SDK document is created with
// CoCreateInstance and called through IDispatch::Invoke by dispatch id.
#include "ComSupport.h"

#include <cstdio>
#include <stdexcept>

namespace kcwin {

namespace {

// Count of TDispatchServer objects, raised in the constructor, lowered in the destructor and read
// by LiveObjects.
std::atomic<long> LiveServerObjects{0};

// A null BSTR gives an empty string; the length comes from SysStringLen, so embedded null
// characters are kept.
std::string BStrToUtf8(BSTR aText) { return aText ? Narrow(std::wstring_view(aText, SysStringLen(aText))) : ""; }

// Reads one element of a one-dimensional SAFEARRAY.
TVariant ArrayElement(SAFEARRAY* aArray, VARTYPE aType, LONG aIndex) {
  // The element is read by the array's declared VARTYPE. VT_VARIANT elements go back through
  // FromVariant, so nested arrays and objects follow the same rules. SafeArrayGetElement hands out
  // a copy, which TComVariant or SysFreeString releases.
  switch (aType) {
    case VT_VARIANT: {
      TComVariant v;
      const HRESULT hr = SafeArrayGetElement(aArray, &aIndex, v.Get());
      if (FAILED(hr)) throw EDispatchError(HResultText(hr));
      return FromVariant(v.Ref());
    }
    case VT_BSTR: {
      BSTR s = nullptr;
      const HRESULT hr = SafeArrayGetElement(aArray, &aIndex, &s);
      if (FAILED(hr)) throw EDispatchError(HResultText(hr));
      std::string text = BStrToUtf8(s);
      SysFreeString(s);
      return TVariant(std::move(text));
    }
    case VT_I4:
    case VT_INT: {
      LONG n = 0;
      const HRESULT hr = SafeArrayGetElement(aArray, &aIndex, &n);
      if (FAILED(hr)) throw EDispatchError(HResultText(hr));
      // VT_I4 and VT_INT are both read into a LONG, which is 32 bits on Windows.
      return TVariant(static_cast<int32_t>(n));
    }
    default:
      throw EVariantTypeCast("Unsupported array element type " + std::to_string(aType));
  }
}

TVariant ArrayToVariant(SAFEARRAY* aArray) {
  if (!aArray || SafeArrayGetDim(aArray) != 1) throw EVariantTypeCast("Only one-dimensional arrays are supported");
  VARTYPE type = VT_EMPTY;
  HRESULT hr = SafeArrayGetVartype(aArray, &type);
  if (FAILED(hr)) throw EDispatchError(HResultText(hr));
  // The bound calls' results are not checked; with these defaults a failure leaves the loop empty.
  // Bounds 1..3 give three items at result positions 0..2.
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(aArray, 1, &lower);
  SafeArrayGetUBound(aArray, 1, &upper);
  std::vector<TVariant> items;
  for (LONG i = lower; i <= upper; ++i) items.push_back(ArrayElement(aArray, type, i));
  return TVariant(std::move(items));
}

// An error of a served object, for the caller of IDispatch::Invoke.
HRESULT RaiseToCaller(const char* aMessage, EXCEPINFO* aExcep) {
  // The description BSTR becomes the caller's to free. Without an EXCEPINFO the caller only sees
  // DISP_E_EXCEPTION.
  if (aExcep) {
    *aExcep = EXCEPINFO{};
    aExcep->scode = E_FAIL;
    aExcep->bstrDescription = SysAllocString(Widen(aMessage).c_str());
  }
  return DISP_E_EXCEPTION;
}

TVariant ObjectToVariant(IUnknown* aObject) {
  // A null object gives an Object variant holding an empty pointer, not an Empty variant.
  if (!aObject) return TVariant(TDispatchPtr());
  TComPtr<IDispatch> disp;
  // Even an IDispatch pointer is queried, so the wrapper always owns a reference of its own.
  const HRESULT hr = aObject->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(disp.Put()));
  if (FAILED(hr)) throw EVariantTypeCast("The object has no dispatch interface");
  return TVariant(TDispatchPtr(std::make_shared<TComDispatch>(std::move(disp))));
}

}  // namespace

std::string HResultText(HRESULT aCode) {
  std::string text = ErrorText(static_cast<DWORD>(aCode));
  // A text starting with "Windows error " is replaced by the hex value, so 0x80004005 gives "COM
  // error 0x80004005".
  if (text.rfind("Windows error ", 0) == 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08lX", static_cast<unsigned long>(aCode));
    text = std::string("COM error 0x") + hex;
  }
  return text;
}

void ToVariant(const TVariant& aValue, VARIANT& aOut) {
  // Initialised first, so Empty stays VT_EMPTY and a throw from any case leaves aOut empty.
  VariantInit(&aOut);
  switch (aValue.Kind()) {
    case TVariant::TKind::Empty:
      return;
    case TVariant::TKind::Bool:
      aOut.vt = VT_BOOL;
      aOut.boolVal = aValue.AsBool() ? VARIANT_TRUE : VARIANT_FALSE;
      return;
    case TVariant::TKind::Int:
      aOut.vt = VT_I4;
      aOut.lVal = aValue.AsInt();
      return;
    case TVariant::TKind::String: {
      const std::wstring w = Widen(aValue.AsString());
      // The explicit length keeps embedded null characters.
      BSTR s = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
      if (!s) throw std::bad_alloc();
      aOut.vt = VT_BSTR;
      aOut.bstrVal = s;
      return;
    }
    case TVariant::TKind::Array: {
      const auto& items = aValue.AsArray();
      SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
      if (!array) throw std::bad_alloc();
      try {
        for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
          TComVariant item;
          ToVariant(items[static_cast<size_t>(i)], *item.Get());
          // The array stores its own copy, so the item's copy is cleared by TComVariant at the end
          // of each pass.
          const HRESULT hr = SafeArrayPutElement(array, &i, item.Get());  // copies the element
          if (FAILED(hr)) throw EDispatchError(HResultText(hr));
        }
      } catch (...) {
        // Destroying the array frees the elements put so far, and aOut is still VT_EMPTY when the
        // exception leaves.
        SafeArrayDestroy(array);
        throw;
      }
      aOut.vt = VT_ARRAY | VT_VARIANT;
      aOut.parray = array;
      return;
    }
    case TVariant::TKind::Object: {
      const TDispatchPtr& object = aValue.AsObject();
      IDispatch* disp = nullptr;
      // A target that already wraps a COM IDispatch is handed back with one more reference instead
      // of being wrapped twice. Any other target gets a new TDispatchServer, whose initial
      // reference of one becomes the VARIANT's.
      if (auto* com = dynamic_cast<TComDispatch*>(object.get())) {
        disp = com->Dispatch();
        disp->AddRef();
      } else {
        disp = TDispatchServer::Create(object);
      }
      aOut.vt = VT_DISPATCH;
      aOut.pdispVal = disp;
      return;
    }
  }
}

TVariant FromVariant(const VARIANT& aValue) {
  VARTYPE vt = aValue.vt;
  // A by-reference VARIANT is followed to the VARIANT it points at; a null pointer reads as Empty.
  if (vt == (VT_BYREF | VT_VARIANT)) return aValue.pvarVal ? FromVariant(*aValue.pvarVal) : TVariant();
  const bool byRef = (vt & VT_BYREF) != 0;
  vt = static_cast<VARTYPE>(vt & ~VT_BYREF);
  // Arrays are tested before the switch because VT_ARRAY combines with an element type; a
  // by-reference array is read through pparray.
  if (vt & VT_ARRAY) return ArrayToVariant(byRef ? (aValue.pparray ? *aValue.pparray : nullptr) : aValue.parray);
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL: return TVariant();
    case VT_BOOL: return TVariant((byRef ? *aValue.pboolVal : aValue.boolVal) != VARIANT_FALSE);
    case VT_I1: return TVariant(static_cast<int32_t>(byRef ? *aValue.pcVal : aValue.cVal));
    case VT_UI1: return TVariant(static_cast<int32_t>(byRef ? *aValue.pbVal : aValue.bVal));
    case VT_I2: return TVariant(static_cast<int32_t>(byRef ? *aValue.piVal : aValue.iVal));
    case VT_UI2: return TVariant(static_cast<int32_t>(byRef ? *aValue.puiVal : aValue.uiVal));
    case VT_I4: return TVariant(static_cast<int32_t>(byRef ? *aValue.plVal : aValue.lVal));
    case VT_INT: return TVariant(static_cast<int32_t>(byRef ? *aValue.pintVal : aValue.intVal));
    case VT_UI4:
    case VT_UINT: {
      const ULONG n = vt == VT_UI4 ? (byRef ? *aValue.pulVal : aValue.ulVal)
                                   : (byRef ? *aValue.puintVal : aValue.uintVal);
      // Unsigned values above INT32_MAX throw rather than wrap: 0x80000000 is rejected, 0x7FFFFFFF
      // is kept.
      if (n > 0x7FFFFFFFu) throw EVariantTypeCast("Integer value out of range");
      return TVariant(static_cast<int32_t>(n));
    }
    case VT_BSTR: return TVariant(BStrToUtf8(byRef ? *aValue.pbstrVal : aValue.bstrVal));
    case VT_DISPATCH: return ObjectToVariant(byRef ? *aValue.ppdispVal : aValue.pdispVal);
    case VT_UNKNOWN: return ObjectToVariant(byRef ? *aValue.ppunkVal : aValue.punkVal);
    default: throw EVariantTypeCast("Unsupported variant type " + std::to_string(vt));
  }
}

// Every slot is made empty before any conversion, so the catch can clear all of them, filled or
// not. Argument i goes to slot size-1-i, so (a, b, c) is stored as c, b, a.
TDispArgs::TDispArgs(const std::vector<TVariant>& aArgs) : zSlots(aArgs.size()) {
  for (VARIANT& v : zSlots) VariantInit(&v);
  try {
    for (size_t i = 0; i < aArgs.size(); ++i) ToVariant(aArgs[i], zSlots[aArgs.size() - 1 - i]);
  } catch (...) {
    for (VARIANT& v : zSlots) VariantClear(&v);
    throw;
  }
  // With no arguments rgvarg is null, with cArgs 0.
  zParams.rgvarg = zSlots.empty() ? nullptr : zSlots.data();
  zParams.cArgs = static_cast<UINT>(zSlots.size());
  zParams.rgdispidNamedArgs = nullptr;
  zParams.cNamedArgs = 0;
}

TDispArgs::~TDispArgs() {
  for (VARIANT& v : zSlots) VariantClear(&v);
}

TVariant TComDispatch::Invoke(int aDispId, TInvokeKind aKind, const std::vector<TVariant>& aArgs) {
  TDispArgs args(aArgs);
  TComVariant result;
  EXCEPINFO excep{};
  UINT argErr = 0;
  // A method call sends both METHOD and PROPERTYGET, so a member the object implements as a
  // property still answers.
  const WORD flags = aKind == TInvokeKind::PropertyGet ? DISPATCH_PROPERTYGET
                                                       : static_cast<WORD>(DISPATCH_METHOD | DISPATCH_PROPERTYGET);
  const HRESULT hr = zDispatch->Invoke(static_cast<DISPID>(aDispId), IID_NULL, LOCALE_USER_DEFAULT, flags,
                                       args.Params(), result.Get(), &excep, &argErr);
  if (hr == DISP_E_EXCEPTION) {
    // Deferred fill-in must run before the description is read. When there is no description, the
    // text falls back to scode and then to hr. The three BSTRs belong to this caller and are freed
    // here.
    if (excep.pfnDeferredFillIn) excep.pfnDeferredFillIn(&excep);
    std::string text = BStrToUtf8(excep.bstrDescription);
    if (text.empty()) text = HResultText(excep.scode ? excep.scode : hr);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    throw EDispatchError(text);
  }
  if (FAILED(hr)) throw EDispatchError(HResultText(hr));
  // TComVariant clears the returned VARIANT after it has been converted.
  return FromVariant(result.Ref());
}

TDispatchPtr CreateComDispatch(const CLSID& aClass, const IID& aInterface) {
  TComPtr<IDispatch> disp;
  // The class may be served in-process or by a local server.
  const HRESULT hr = CoCreateInstance(aClass, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, aInterface,
                                      reinterpret_cast<void**>(disp.Put()));
  if (FAILED(hr)) throw EDispatchError(HResultText(hr));
  return std::make_shared<TComDispatch>(std::move(disp));
}

// --- TDispatchServer ---

IDispatch* TDispatchServer::Create(TDispatchPtr aTarget, const IID* aExtraInterface) {
  // The object frees itself in Release when its count reaches zero; its destructor is private, so
  // it is never deleted directly.
  return new TDispatchServer(std::move(aTarget), aExtraInterface);  // owned by its reference count
}

TDispatchServer::TDispatchServer(TDispatchPtr aTarget, const IID* aExtraInterface)
    : zTarget(std::move(aTarget)), zHasExtra(aExtraInterface != nullptr) {
  if (aExtraInterface) zExtra = *aExtraInterface;
  ++LiveServerObjects;
}

TDispatchServer::~TDispatchServer() { --LiveServerObjects; }

long TDispatchServer::LiveObjects() { return LiveServerObjects.load(); }

HRESULT STDMETHODCALLTYPE TDispatchServer::QueryInterface(REFIID aIid, void** aOut) {
  if (!aOut) return E_POINTER;
  // The extra interface id is answered with the same IDispatch pointer, not a separate vtable.
  if (IsEqualIID(aIid, IID_IUnknown) || IsEqualIID(aIid, IID_IDispatch) || (zHasExtra && IsEqualIID(aIid, zExtra))) {
    *aOut = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  *aOut = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE TDispatchServer::AddRef() { return ++zRefs; }

ULONG STDMETHODCALLTYPE TDispatchServer::Release() {
  const ULONG left = --zRefs;
  // The count is kept in a local, so returning it after delete touches no freed memory.
  if (left == 0) delete this;
  return left;
}

HRESULT STDMETHODCALLTYPE TDispatchServer::GetTypeInfoCount(UINT* aCount) {
  if (!aCount) return E_POINTER;
  *aCount = 0;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TDispatchServer::GetTypeInfo(UINT, LCID, ITypeInfo** aInfo) {
  if (aInfo) *aInfo = nullptr;
  return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE TDispatchServer::GetIDsOfNames(REFIID, LPOLESTR*, UINT aCount, LCID, DISPID* aIds) {
  // No name can be resolved, so clients can call only by dispatch id.
  for (UINT i = 0; aIds && i < aCount; ++i) aIds[i] = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

HRESULT STDMETHODCALLTYPE TDispatchServer::Invoke(DISPID aDispId, REFIID, LCID, WORD aFlags, DISPPARAMS* aParams,
                                                  VARIANT* aResult, EXCEPINFO* aExcep, UINT* aArgErr) {
  // Only method and property-get calls are served; property puts are reported as unknown members.
  if (!(aFlags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
  if (aParams && aParams->cNamedArgs > 0) return DISP_E_NONAMEDARGS;
  std::vector<TVariant> args;
  const UINT count = aParams ? aParams->cArgs : 0;
  for (UINT i = 0; i < count; ++i) {
    // Reading the slots backwards restores first-argument-first order, the reverse of the
    // TDispArgs layout.
    const UINT slot = count - 1 - i;  // the last argument comes first
    try {
      args.push_back(FromVariant(aParams->rgvarg[slot]));
    } catch (const std::exception&) {
      // aArgErr receives the rgvarg position of the bad argument, not its argument number.
      if (aArgErr) *aArgErr = slot;
      return DISP_E_TYPEMISMATCH;
    }
  }
  // When both flags are set, as TComDispatch::Invoke sends them, the call counts as a method.
  const TInvokeKind kind = (aFlags & DISPATCH_METHOD) ? TInvokeKind::Method : TInvokeKind::PropertyGet;
  try {
    const TVariant result = zTarget->Invoke(static_cast<int>(aDispId), kind, args);
    // The result is converted only when the caller gave a slot; a conversion error is turned into
    // DISP_E_EXCEPTION by the handlers below.
    if (aResult) ToVariant(result, *aResult);
    return S_OK;
  } catch (const std::exception& e) {
    return RaiseToCaller(e.what(), aExcep);
  } catch (...) {
    return RaiseToCaller("Unknown error", aExcep);
  }
}

}  // namespace kcwin

// Raises EDispatchError, for example "Class not registered", when the SDK's document class cannot
// be created.
TDispatchPtr PlatformBPACDocument() {
  return kcwin::CreateComDispatch(kcwin::CLSID_BPACDocument, kcwin::IID_BPACDocument);
}

// This build talks to the real SDK object and always reports false here.
bool PlatformBPACIsSimulated() { return false; }

// The template file extension is always ".lbx" on this platform.
std::string PlatformTemplateExtension() { return ".lbx"; }
