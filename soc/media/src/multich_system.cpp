// The other cores' statistics and board detection, as the chain builders
// use them.
#include "multich_common.h"

#include "link_api/system_linkApi.h"
#include "osa.h"

namespace {

// Switches the statistics of the VPSS, video and DSP cores on and off, prints and resets them, and
// names the board from the codes the VPSS core reports. Each statistics function walks this one
// list and sends its commands for one core before it turns to the next. The command statuses are
// dropped there and the functions return 0 in every case; board detection asserts on the status of
// its query.
const System_LinkId kStatsOrder[] = {SYSTEM_LINK_ID_M3VPSS, SYSTEM_LINK_ID_M3VIDEO, SYSTEM_LINK_ID_DSP};

// Parameter block of SYSTEM_COMMON_CMD_STATS_ENABLE and _PRINT.
struct StatsPrm {
    uint32_t word0;
    uint32_t printFlag;
    uint32_t word2;
};
static_assert(sizeof(StatsPrm) == 12, "statistics block");

void printStats(System_LinkId linkId, uint32_t printFlag)
{
    StatsPrm prm{1, printFlag, 0};
    System_linkControl(linkId, SYSTEM_COMMON_CMD_STATS_PRINT, &prm, sizeof prm, 1);
}

const char* cpuRevisionName(uint32_t rev)
{
    static const char* const kNames[] = {"ES1.0", "ES1.1", "ES2.0", "ES2.1"};
    // Codes index the table from 0, so 2 gives ES2.0 and 4 or more gives UNKNOWN.
    return rev < OSA_ARRAYSIZE(kNames) ? kNames[rev] : "UNKNOWN";
}

const char* boardName(uint32_t boardId)
{
    static const char* const kNames[] = {"UNKNOWN", "4x TVP5158 VS", "2x SII9135, 1x TVP7002 VC",
                                         "2x SIL1161A, 2x TVP7002 Catalog", "2x SIL1161A, 2x TVP7002 DVR"};
    return boardId < OSA_ARRAYSIZE(kNames) ? kNames[boardId] : "UNKNOWN";
}

const char* revisionName(uint32_t rev)
{
    static const char* const kNames[] = {"UNKNOWN", "REV A", "REV B", "REV C", "DVR"};
    return rev < OSA_ARRAYSIZE(kNames) ? kNames[rev] : "UNKNOWN";
}

}  // namespace

int32_t MultiCh_enableCoreStatistics()
{
    for (System_LinkId linkId : kStatsOrder) {
        StatsPrm prm{0, 0, 1};
        System_linkControl(linkId, SYSTEM_COMMON_CMD_STATS_ENABLE, &prm, sizeof prm, 1);
    }
    return 0;
}

int32_t MultiCh_printCoreStatistics(uint32_t printFlag, uint32_t reset)
{
    for (System_LinkId linkId : kStatsOrder) {
        printStats(linkId, printFlag);
        // The reset comes after the print, since the figures would otherwise be cleared before
        // they are shown.
        if (reset)
            System_linkControl(linkId, SYSTEM_COMMON_CMD_STATS_RESET, nullptr, 0, 1);
    }
    return 0;
}

int32_t MultiCh_setCoreStatistics(uint32_t enable, uint32_t print, uint32_t printFlag)
{
    for (System_LinkId linkId : kStatsOrder) {
        if (enable) {
            System_linkControl(linkId, SYSTEM_COMMON_CMD_STATS_ENABLE, nullptr, 0, 1);
            continue;
        }
        // Disable, print, reset: the print shows what was gathered up to the disable, and the
        // reset clears it before a later enable.
        System_linkControl(linkId, SYSTEM_COMMON_CMD_STATS_DISABLE, nullptr, 0, 1);
        if (print)
            printStats(linkId, printFlag);
        System_linkControl(linkId, SYSTEM_COMMON_CMD_STATS_RESET, nullptr, 0, 1);
    }
    return 0;
}

int32_t MultiCh_detectBoard()
{
    // Cleared first, so a field the core leaves unwritten reads 0, which prints as ES1.0 for the
    // CPU and UNKNOWN for the board.
    System_PlatformInfo info{};
    const int32_t status =
        System_linkControl(SYSTEM_LINK_ID_M3VPSS, SYSTEM_M3VPSS_CMD_GET_PLATFORM_INFO, &info, sizeof info, 1);
    OSA_assertText(status == 0, "status==0");
    std::printf(" %u: MFW  : CPU Revision [%s] !!! \r\n", OSA_getCurTimeInMsec(), cpuRevisionName(info.cpuRevision));
    std::printf(" %u: MFW  : Detected [%s] Board !!! \r\n", OSA_getCurTimeInMsec(), boardName(info.boardId));
    std::printf(" %u: MFW  : Base Board Revision [%s] !!! \r\n", OSA_getCurTimeInMsec(),
                revisionName(info.baseBoardRevision));
    // Board 0 is the UNKNOWN entry, for which no daughter card line is printed.
    if (info.boardId != 0)
        std::printf(" %u: MFW  : Daughter Card Revision [%s] !!! \r\n", OSA_getCurTimeInMsec(),
                    revisionName(info.daughterCardRevision));
    std::fflush(stdout);
    return 0;
}
