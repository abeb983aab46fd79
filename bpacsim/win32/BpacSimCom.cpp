// The simulated label printer SDK as an in-process COM server: its document
// class answers CoCreateInstance with the vendor's class id and interface id
// and is called through IDispatch by dispatch id. Registered with
// ThreadingModel=Both, so callers in the multithreaded apartment get the
// object directly, without marshalling.
#include "ComSupport.h"

#include <atomic>

#include "BpacSim.h"

namespace {

// Set once on process attach; DllRegisterServer needs it to find the path of this DLL for
// InprocServer32.
HINSTANCE ModuleHandle = nullptr;
// Net count of LockServer(TRUE) over LockServer(FALSE) calls; DllCanUnloadNow refuses to unload
// while it is not zero.
std::atomic<long> ServerLocks{0};

const wchar_t* const ClassKey = L"CLSID\\{B940C105-7F01-46FE-BF41-E040B9BDA83D}";
const wchar_t* const ClassName = L"KV simulated label printer document";

class TDocumentFactory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID aIid, void** aOut) override {
    if (!aOut) return E_POINTER;
    if (IsEqualIID(aIid, IID_IUnknown) || IsEqualIID(aIid, IID_IClassFactory)) {
      *aOut = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *aOut = nullptr;
    return E_NOINTERFACE;
  }
  // One static instance: its lifetime is the module's.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  // Aggregation is refused, and the document is created fresh from the current KVBPAC_SIM settings
  // on every call.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* aOuter, REFIID aIid, void** aOut) override {
    if (!aOut) return E_POINTER;
    *aOut = nullptr;
    if (aOuter) return CLASS_E_NOAGGREGATION;
    TDispatchPtr document;
    try {
      document = bpacsim::CreateDocument();
    } catch (const EDispatchError&) {
      return REGDB_E_CLASSNOTREG;  // Installed=0: as if the SDK were absent
    } catch (...) {
      // Any other exception becomes E_FAIL, so no C++ exception crosses the COM boundary.
      return E_FAIL;
    }
    // The caller's interface comes from the server's own QueryInterface, so an interface id it
    // does not support yields that error here.
    kcwin::TComPtr<IDispatch> server(kcwin::TDispatchServer::Create(document, &kcwin::IID_BPACDocument));
    return server->QueryInterface(aIid, aOut);
  }

  HRESULT STDMETHODCALLTYPE LockServer(BOOL aLock) override {
    if (aLock) ++ServerLocks;
    else --ServerLocks;
    return S_OK;
  }
};

// The single factory handed out by DllGetClassObject; it is never freed.
TDocumentFactory DocumentFactory;

LSTATUS SetStringValue(HKEY aKey, const wchar_t* aName, const std::wstring& aValue) {
  // The size is in bytes and includes the terminating null, as REG_SZ expects: "Both" is 5 wide
  // characters, so 10 bytes.
  return RegSetValueExW(aKey, aName, 0, REG_SZ, reinterpret_cast<const BYTE*>(aValue.c_str()),
                        static_cast<DWORD>((aValue.size() + 1) * sizeof(wchar_t)));
}

HRESULT WriteKey(const std::wstring& aPath, const wchar_t* aName, const std::wstring& aValue) {
  HKEY key = nullptr;
  // Creates the key and any missing parent keys, or opens it if it exists.
  LSTATUS rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, aPath.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  rc = SetStringValue(key, aName, aValue);
  // Closed before the result is checked, so a failed write does not leave the key open.
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE aInstance, DWORD aReason, LPVOID) {
  if (aReason == DLL_PROCESS_ATTACH) {
    ModuleHandle = aInstance;
    // This DLL has no per-thread work, so thread attach and detach notifications are switched off.
    DisableThreadLibraryCalls(aInstance);
  }
  return TRUE;
}

STDAPI DllGetClassObject(REFCLSID aClass, REFIID aIid, LPVOID* aOut) {
  if (!aOut) return E_POINTER;
  *aOut = nullptr;
  // Only the document class is served; any other class id is rejected before the factory is
  // consulted.
  if (!IsEqualCLSID(aClass, kcwin::CLSID_BPACDocument)) return CLASS_E_CLASSNOTAVAILABLE;
  return DocumentFactory.QueryInterface(aIid, aOut);
}

STDAPI DllCanUnloadNow() {
  // Both conditions are needed: a live document object or a held lock keeps the DLL loaded.
  return kcwin::TDispatchServer::LiveObjects() == 0 && ServerLocks == 0 ? S_OK : S_FALSE;
}

STDAPI DllRegisterServer() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(ModuleHandle, path, MAX_PATH);
  // A result equal to MAX_PATH means the path was truncated, so registration stops rather than
  // write a wrong path.
  if (n == 0 || n >= MAX_PATH) return HRESULT_FROM_WIN32(GetLastError());
  const std::wstring server = std::wstring(ClassKey) + L"\\InprocServer32";
  // Each write runs only if the previous one succeeded; keys written before a failure are left in
  // place.
  HRESULT hr = WriteKey(ClassKey, nullptr, ClassName);
  if (SUCCEEDED(hr)) hr = WriteKey(server, nullptr, path);
  if (SUCCEEDED(hr)) hr = WriteKey(server, L"ThreadingModel", L"Both");
  return hr;
}

STDAPI DllUnregisterServer() {
  const LSTATUS rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey);
  // A missing key counts as success, so unregistering twice, or without ever registering, returns
  // S_OK.
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(rc);
}
