/*
 * Registers the fake's class-object entry under CLSID_RSClient with the platform COM layer;
 * nullptr takes it away.
 */
#include "tests/recognition/fake_client.h"

namespace fakes {

void RegisterFakeClient() {
    platform::ComRegisterInprocServer(CLSID_RSClient, &GetFakeClientClassObject);
}

void RevokeFakeClient() {
    platform::ComRegisterInprocServer(CLSID_RSClient, nullptr);
}

}  // namespace fakes
