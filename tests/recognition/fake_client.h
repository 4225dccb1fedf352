// A recognition server's client object for the session tests: workflows
// with their listening state, one connection point for IClientEvents, and
// switches that make each of its calls fail. It is created through
// CoCreateInstance under the server's class, as the session creates it.
#pragma once

#include "platform/com.h"
#include "recognition/rs_interface.h"

#include <string>
#include <utility>
#include <vector>

namespace fakes {

struct ServerState {
    std::vector<std::pair<std::u16string, bool>> workflows;  // name, listening
    HRESULT createResult = S_OK;                             // what the class factory answers
    HRESULT connectResult = S_OK;                            // failures carry error information
    HRESULT workflowsResult = S_OK;
    bool workflowsNull = false;
    HRESULT countResult = S_OK;
    int failItemAt = -1;
    HRESULT isListeningResult = S_OK;
    bool noContainer = false;
    bool noConnectionPoint = false;
    HRESULT adviseResult = S_OK;

    std::u16string connectedTo;
    int advises = 0;
    int unadvises = 0;
    DWORD lastCookie = 0;
    DWORD unadvisedCookie = 0;
    platform::ComPtr<IClientEvents> sink;  // held while advised
};

// The state of the one server of the test process.
ServerState& Server();
// Makes the fake the class behind CLSID_RSClient for the calling thread's
// apartment, and takes it away again.
void RegisterFakeClient();
void RevokeFakeClient();

// The class factory's entry, as an in-process server exports it.
HRESULT GetFakeClientClassObject(REFCLSID clsid, REFIID iid, void** object);

}  // namespace fakes
