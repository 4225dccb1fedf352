// The recognition-server stand-in: our own client object under the server's
// class, with the server's interfaces slot for slot (recognition/rs_interface.h).
// It reaches the simulator (tools/rs_simulator) at the address it is given to
// connect to ("host" or "host:port", port 7461 by default), and delivers each
// job to the subscribed sinks on the thread that subscribed, through that
// thread's message queue. Windows builds it as an in-process COM server DLL
// that registers itself with regsvr32; Linux links it in and registers it with
// RegisterRecognitionStandIn (standin_posix.h).
#pragma once

#include "platform/com.h"

// The class factory's entry, as an in-process server exports it.
HRESULT StandInGetClassObject(REFCLSID clsid, REFIID iid, void** object);
