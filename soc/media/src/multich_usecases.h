// Builders and deleters of the car DVR, hybrid encode and hybrid DVR chains.
#pragma once

void MultiCh_createCarDVR();
void MultiCh_deleteCarDVR();
void MultiCh_createHybridEnc();
void MultiCh_deleteHybridEnc();
void MultiCh_createHybridDVR();
void MultiCh_deleteHybridDVR();
