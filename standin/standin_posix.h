// Linux: the stand-in is linked in rather than registered in a registry.
#pragma once

// Makes the stand-in the class behind the server's CLSID in this process.
void RegisterRecognitionStandIn();
