#include "tests/recognition/fake_client.h"

namespace fakes {

namespace {
DWORD g_registration = 0;
}

// A class object registered by the process comes before any registry entry.
void RegisterFakeClient() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IClassFactory* factory = nullptr;
    GetFakeClientClassObject(CLSID_RSClient, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    CoRegisterClassObject(CLSID_RSClient, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                          &g_registration);
}

void RevokeFakeClient() {
    if (g_registration != 0) {
        CoRevokeClassObject(g_registration);
        g_registration = 0;
    }
}

}  // namespace fakes
