#include "recognition/rs_interface.h"
#include "standin/standin.h"
#include "standin/standin_posix.h"

void RegisterRecognitionStandIn() {
    platform::ComRegisterInprocServer(CLSID_RSClient, &StandInGetClassObject);
}
