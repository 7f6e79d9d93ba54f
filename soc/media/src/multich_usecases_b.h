// Builders and deleters of the stock chains 1, 2, 3, 4, 5, 8 and 15.
#pragma once

#include "link_api/system.h"
#include "mfw_vdis.h"

#include <cstdint>

// Declares the create and delete pairs whose addresses fill rows of the use-case table, so their
// signatures must match its function pointers and the same declarations in multich_usecase_priv.h.
// The remaining functions are no table entries.
int32_t MultiCh_createInterlacedVcapVencVdecVdis();
void MultiCh_deleteInterlacedVcapVencVdecVdis();
int32_t MultiCh_createVcapVencVdis();
void MultiCh_deleteVcapVencVdis();
int32_t MultiChHd_createVcapVencVdis();
void MultiChHd_deleteVcapVencVdis();
int32_t MultiCh_createVdecVdis();
void MultiCh_deleteVdecVdis();
int32_t MultiCh_createVcapVdis();
void MultiCh_deleteVcapVdis();
int32_t MultiCh_createCustomVcapVencVdecVdis();
void MultiCh_deleteCustomVcapVencVdecVdis();
// decodeOut is read-only here, while encodeIn and displayIn are writable queue records.
int32_t MultiCh_createCustomVcap(const System_LinkInQueParams* decodeOut, System_LinkInQueParams* encodeIn,
                              System_LinkInQueParams* displayIn, uint32_t portCount, uint32_t deiWord);
int32_t MultiCh_createCustomSdDisplay(const System_LinkInQueParams* in);
int32_t MultiCh_createHdSdiDVR();
void MultiCh_deleteHdSdiDVR();
int32_t multich_hdsdidvr_set_mosaic(uint32_t vdisDevId, const Vdis_MosaicParams* mosaic);
