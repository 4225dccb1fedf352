// Windows: the stand-in as an in-process COM server DLL. regsvr32 registers
// it under the server's class, apartment-threaded, as the real client object
// is registered.
#include "recognition/rs_interface.h"
#include "standin/standin.h"

#include <string>

namespace {

HMODULE g_module = nullptr;

std::wstring ClassKey() {
    wchar_t clsid[64] = {};
    StringFromGUID2(CLSID_RSClient, clsid, 64);
    return std::wstring(L"CLSID\\") + clsid;
}

bool SetValue(HKEY key, const wchar_t* name, const std::wstring& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
    return StandInGetClassObject(clsid, iid, object);
}

// Never unloaded: the module's threads and window procedure may outlive the
// last object by a little, and the service keeps it for its whole run anyway.
STDAPI DllCanUnloadNow() {
    return S_FALSE;
}

STDAPI DllRegisterServer() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(g_module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    const std::wstring key = ClassKey() + L"\\InprocServer32";
    HKEY handle = nullptr;
    LONG status = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                  &handle, nullptr);
    if (status != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(status);
    }
    const bool written =
        SetValue(handle, nullptr, path) && SetValue(handle, L"ThreadingModel", L"Apartment");
    RegCloseKey(handle);
    if (!written) {
        return SELFREG_E_CLASS;
    }
    HKEY classHandle = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, ClassKey().c_str(), 0, KEY_WRITE, &classHandle) ==
        ERROR_SUCCESS) {
        SetValue(classHandle, nullptr, L"Recognition server client object (stand-in)");
        RegCloseKey(classHandle);
    }
    return S_OK;
}

STDAPI DllUnregisterServer() {
    const LONG status = RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey().c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        return HRESULT_FROM_WIN32(status);
    }
    return S_OK;
}
