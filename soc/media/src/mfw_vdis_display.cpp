// The display controllers through the VPSS driver's sysfs files, resolution
// changes, graphics routing and the external display devices.
#include "device_drivers.h"
#include "link_api/displayLink.h"
#include "link_api/system_linkApi.h"
#include "mfw_vdis.h"
#include "mfw_vdis_priv.h"
#include "osa.h"

#include "boardsys/sys.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Each string starts with the pixel clock in kHz, then the horizontal and vertical figures, then a
// scan flag. For code 13 the line is 1920+88+148+44 = 2200 pixels and the frame is 1080+4+36+5 =
// 1125 lines, which at 60 frames a second gives the 148500 in front. Code 14 widens one gap to
// 528, so a line is 2640 pixels and the same clock gives 50 frames. An unlisted code yields null,
// so callers test the code or the pointer before writing.
const char* timingOf(uint32_t r)
{
    switch (r) {
    case 0:
    case 2:
        return "27000,720/16/60/62,480/2/17/3,0";
    case 1:
    case 3:
        return "27000,720/12/68/64,576/2/19/3,0";
    case 7:
        return "27027,720/16/60/62,480/9/30/6,1";
    case 8:
        return "27000,720/12/68/64,576/5/39/5,1";
    case 9:
        return "74250,1280/110/220/40,720/5/20/5,1";
    case 13:
        return "148500,1920/88/148/44,1080/4/36/5,1";
    case 14:
        return "148500,1920/528/148/44,1080/4/36/5,1";
    case 25:
        return "65000,1024/24/160/136,768/3/29/6,1";
    case 32:
        return "108000,1280/48/248/112,1024/1/38/3,1";
    default:
        return nullptr;
    }
}

bool in(uint32_t r, std::initializer_list<uint32_t> set)
{
    for (uint32_t v : set)
        if (v == r)
            return true;
    return false;
}

// Codes 7 and 8 count only when tied is true; codes 0 to 3 are refused either way, although
// timingOf has strings for them.
bool hdmiCapable(uint32_t r, bool tied)
{
    return tied ? in(r, {7, 8, 9, 13, 14, 25, 32}) : in(r, {9, 13, 14, 25, 32});
}

void display(int n, const char* attr, const char* value)
{
    char fmt[96];
    // The doubled percent sign survives this first formatting as %d, which Vdis_sysfsWrite then
    // fills with n. For attr "enabled" and n = 3 the path ends in display%d/enabled here and in
    // display3/enabled there.
    std::snprintf(fmt, sizeof fmt, VDIS_SYSFS_ROOT "display%%d/%s", attr);
    Vdis_sysfsWrite(3, fmt, n, value);
}

// A count of 2 tells Vdis_sysfsWrite that the value is the only variadic argument, so the path is
// used as it stands.
void tiedvencs(const char* value) { Vdis_sysfsWrite(2, VDIS_SYSFS_ROOT "system/tiedvencs", value); }

void print(const char* text) { std::printf("%s", text); }

// HDMI (display0) on its own or tied: stop HDMI control, program, restart it.
void hdmiPath(uint32_t r, bool tied)
{
    Vdis_hdmiCtrlStop();
    // Timings are written only while the display is disabled. An unsupported code skips that
    // write, so the display comes back with the timings it had.
    display(0, "enabled", "0");
    if (hdmiCapable(r, tied))
        display(0, "timings", timingOf(r));
    else
        print("\n Resolution not supported for HDMI!! ");
    display(0, "enabled", "1");
    Vdis_hdmiCtrlStart(r);
}

// DVO2 (display1) on its own timing.
void dvo2Path(uint32_t r, bool tied)
{
    display(1, "enabled", "0");
    // Codes 0 to 3 need their clock source switched to aclkdiff before the timings go in; the
    // other codes run on whatever source is already selected.
    if (r <= 3) {
        display(1, "clksrc", "aclkdiff");
        display(1, "timings", timingOf(r));
        display(1, "enabled", "1");
    } else if (in(r, {9, 13, 14, 25, 32}) || (tied && in(r, {7, 8}))) {
        display(1, "timings", timingOf(r));
        display(1, "enabled", "1");
    } else {
        print("\n Resolution not supported for DVO2!! ");
        display(1, "enabled", "1");
    }
}

// Takes a mode name instead of a timing string, and sends its own link command, so
// Vdis_setResolution returns straight after it.
int32_t sdPath(uint32_t r)
{
    display(2, "enabled", "0");
    if (r == 0)
        display(2, "mode", "ntsc");
    else if (r == 1)
        display(2, "mode", "pal");
    else
        print("\n Resolution not supported for SD!! ");
    display(2, "enabled", "1");
    return System_linkControl(gVdisModuleContext.displayId[2], DISPLAY_LINK_CMD_CHANGE_RESOLUTION, &r, sizeof r, 1);
}

// External devices.
struct {
    // A non-null handle doubles as the flag that the transmitter is set up. The filters give back
    // no handle, hence the separate bool.
    Device_Handle hdmiTx = nullptr;
    bool thsOpen = false;
} gExt;

void extFailure(const char* what)
{
    std::printf("\n %s Failed!! This can happen because \n 1. enableConfigExtVideoEncoder is set to TRUE and Sii9022A "
                "is absent in the system OR \n 2. Loose connection between the board and the daugther card",
                what);
}

}  // namespace

// argc describes the variadic part: 3 means an int for the path and then the value string,
// anything else means the value string alone. A mismatch would make va_arg read the wrong type.
// Failures to open or write are only printed, and the result is OSA_SOK in every case, so callers
// cannot detect them from it.
int32_t Vdis_sysfsWrite(int argc, const char* pathFormat, ...)
{
    if (!pathFormat)
        return OSA_SOK;
    char path[256];
    const char* value = "";
    va_list ap;
    va_start(ap, pathFormat);
    if (argc == 3) {
        // The int has to be fetched before the value, since va_arg walks the arguments in the
        // order they were passed.
        const int n = va_arg(ap, int);
        std::snprintf(path, sizeof path, pathFormat, n);
    } else {
        std::snprintf(path, sizeof path, "%s", pathFormat);
    }
    value = va_arg(ap, const char*);
    va_end(ap);
    if (!value)
        value = "";
    FILE* f = boardsys::fopen(path, "w");
    if (!f) {
        std::printf("Failed to open %s for writing\n", path);
        return OSA_SOK;
    }
    // The terminating NUL is sent too, so even an empty value writes one byte.
    const size_t len = std::strlen(value) + 1;
    // stdio buffers the bytes, so an error from the driver may show up only when they are flushed;
    // without fflush here it would go unreported.
    if (std::fwrite(value, 1, len, f) != len || std::fflush(f) != 0)
        std::printf("Failed to write sysfs variable %s to %s\n", path, value);
    boardsys::fclose(f);
    return OSA_SOK;
}

int32_t Vdis_setResolution(uint32_t d, uint32_t r)
{
    Vdis_Params& cfg = gVdisModuleContext.vdisConfig;
    if (d < VDIS_DEV_MAX)
        cfg.deviceParams[d].resolution = r;

    const uint32_t mask = cfg.tiedDevicesMask;
    // Tied devices must carry the same resolution, so the partner's entries are changed along with
    // those of the requested device.
    const auto tie = [&](uint32_t a, uint32_t b) {
        cfg.deviceParams[b].resolution = r;
        cfg.deviceResolution[a] = r;
        cfg.deviceResolution[b] = r;
    };
    // The mask has one bit per device, and subtracting d from the sum of the two tied numbers
    // gives the partner. With mask 5, devices 0 and 2 are tied, so d = 2 gives partner 0; with
    // mask 6, d = 1 gives 3 - 1 = 2.
    if (mask == 3 && (d == 0 || d == 1))
        tie(d, 1 - d);
    else if (mask == 5 && (d == 0 || d == 2))
        tie(d, 2 - d);
    else if (mask == 6 && (d == 1 || d == 2))
        tie(d, 3 - d);
    else if (d < VDIS_DEV_MAX)
        cfg.deviceResolution[d] = r;

    // Device numbers differ from sysfs display numbers: device 0 is display0, device 1 is display3
    // and device 2 is display1.
    switch (mask) {
    case 0:
        if (d == 0) {
            hdmiPath(r, false);
        } else if (d == 1) {
            display(3, "enabled", "0");
            if (in(r, {9, 13, 14, 25, 32})) {
                display(3, "timings", timingOf(r));
                display(3, "enabled", "1");
            } else {
                print("\n Resolution not supported for HDCOMP!! ");
                display(3, "enabled", "1");
            }
        } else if (d == 2) {
            dvo2Path(r, false);
        } else {
            print("\n Resolution not supported for DVO2!! ");
        }
        break;
    case 3:
        if (d == 0 || d == 1) {
            Vdis_hdmiCtrlStop();
            // Both displays go down before either is touched, and the shared clock source, the
            // common timings and the tie are all set before the first one comes back up.
            display(3, "enabled", "0");
            display(0, "enabled", "0");
            display(0, "clksrc", "dclk");
            display(3, "clksrc", "dclk");
            if (hdmiCapable(r, true)) {
                display(3, "timings", timingOf(r));
                display(0, "timings", timingOf(r));
            } else {
                print("\n Resolution not supported for HDMI!! ");
            }
            tiedvencs("3");
            display(3, "enabled", "1");
            display(0, "enabled", "1");
            Vdis_hdmiCtrlStart(r);
        } else if (d == 2) {
            display(1, "enabled", "0");
            // This is the default source for the untied device; dvo2Path replaces it with aclkdiff
            // for codes 0 to 3.
            display(1, "clksrc", "aclk");
            dvo2Path(r, true);
        } else {
            print("\n Venc not supported!! ");
        }
        break;
    case 6:
        if (d == 1 || d == 2) {
            display(3, "enabled", "0");
            display(1, "enabled", "0");
            display(1, "clksrc", "aclk");
            if (r <= 3)
                display(1, "clksrc", "aclkdiff");
            // Here any code with a timing string is accepted, including 0 to 3, which the HDMI
            // pair refuses. Both displays get the same string so that they stay in step.
            if (const char* t = timingOf(r)) {
                display(3, "timings", t);
                display(1, "timings", t);
            } else {
                print("\n Resolution not supported for this Venc!! ");
            }
            tiedvencs("6");
            display(3, "enabled", "1");
            display(1, "enabled", "1");
        } else if (d == 0) {
            hdmiPath(r, true);
        } else {
            print("\n Venc not supported!! ");
        }
        break;
    default:
        break;
    }
    if (d == VDIS_DEV_SD)
        return sdPath(r);
    // The display link hears of the change last, after the sysfs writes for the encoders.
    return System_linkControl(Vdis_getDisplayLinkId(d), DISPLAY_LINK_CMD_CHANGE_RESOLUTION, &r, sizeof r, 1);
}

int32_t Vdis_setColorControl(uint32_t device, uint32_t kind, int32_t value)
{
    // Indexed by device number, giving the sysfs display number. A device out of range falls back
    // to display 0, and an unknown kind falls back to brightness.
    static const int kSysfsDisplay[VDIS_DEV_MAX] = {0, 3, 1, 2};
    const int n = device < VDIS_DEV_MAX ? kSysfsDisplay[device] : 0;
    const char* attr = kind == 1 ? "contrast" : kind == 2 ? "saturation" : kind == 3 ? "hue" : "brightness";
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
    display(n, attr, text);
    return OSA_SOK;
}

// Moves graphics by tying the two devices. Each route's mask is the bits of both ends, so 0 to 2
// gives 1 + 4 = 5. A pair not in the table, such as from equal to to, changes nothing and still
// returns OSA_SOK.
int32_t Vdis_switchGrpxOutput(uint32_t from, uint32_t to, Vdis_Params* prm)
{
    struct Route {
        uint32_t from, to, mask;
        const char* node;
    };
    static const Route kRoutes[] = {
        {0, 1, 3, "dvo2"}, {0, 2, 5, "hdcomp"}, {1, 0, 3, "dvo2"},
        {1, 2, 6, "dvo2"}, {2, 1, 6, "dvo2"},   {2, 0, 5, "hdcomp"},
    };
    if (!prm)
        return OSA_SOK;
    for (const Route& r : kRoutes) {
        if (r.from != from || r.to != to)
            continue;
        // The target takes over the source's resolution because tied devices have to match. Only
        // the caller's structure is updated here; no timings are programmed.
        prm->deviceParams[to].resolution = prm->deviceParams[from].resolution;
        prm->tiedDevicesMask = r.mask;
        char cmd[128];
        std::snprintf(cmd, sizeof cmd, "echo 1:%s > " VDIS_SYSFS_ROOT "graphics1/nodes", r.node);
        boardsys::system(cmd);
        break;
    }
    return OSA_SOK;
}

// Success or failure is reported through status, 0 or -1, while the return value stays OSA_SOK.
// Either pointer may be null. buf needs room for two bytes and is left untouched on failure.
int32_t Vdis_getGrpxEnabled(uint32_t plane, char* buf, int32_t* status)
{
    char path[128];
    std::snprintf(path, sizeof path, VDIS_SYSFS_ROOT "graphics%d/enabled", static_cast<int>(plane));
    if (status)
        *status = 0;
    FILE* f = boardsys::fopen(path, "r");
    if (!f) {
        std::printf("failed to open files %s.\n", path);
        if (status)
            *status = -1;
        return OSA_SOK;
    }
    char c = 0;
    if (std::fread(&c, 1, 1, f) != 1) {
        std::printf("failed to read %s\n", path);
        if (status)
            *status = -1;
    } else if (buf) {
        buf[0] = c;
        buf[1] = '\0';
    }
    boardsys::fclose(f);
    return OSA_SOK;
}

// External devices -----------------------------------------------------------

int32_t Vdis_extDevicesInit(const Vdis_Params& prm)
{
    // A second set-up releases what the first one holds.
    Vdis_Params held{};
    // Vdis_extDevicesExit closes the filters only if this flag is set, so it is forced on here
    // whatever prm asks for; thsOpen still keeps filters that were never opened from being closed.
    held.enableThsFilters = 1;
    Vdis_extDevicesExit(held);
    int32_t result = OSA_SOK;
    if (prm.enableConfigExtVideoEncoder) {
        Device_sii9022aInit();
        Device_Sii9022aCreateArgs args{1, Device_getVidDecI2cAddr(DEVICE_VID_ENC_SII9022A_DRV, 0), 0, 0, 1, 0};
        int32_t createStatus = 0;
        gExt.hdmiTx = Device_sii9022aCreate(DEVICE_VID_ENC_SII9022A_DRV, 0, &args, &createStatus);
        // The module context holds a second copy of the handle, which Vdis_extDevicesExit clears
        // together with this one.
        gVdisModuleContext.hdmiTxHandle = gExt.hdmiTx;
        uint32_t chipId[4] = {};
        // Chip ID, hot-plug query and mode setting form a chain: each step runs only if the one
        // before succeeded, so status ends up holding the first failure.
        int32_t status = Device_sii9022aControl(gExt.hdmiTx, IOCTL_DEVICE_SII9022A_GET_DETAILED_CHIP_ID, chipId, nullptr);
        if (status < 0) {
            extFailure("IOCTL_DEVICE_SII9022A_GET_DETAILED_CHIP_ID");
        } else {
            uint32_t hpd[3] = {};
            status = Device_sii9022aControl(gExt.hdmiTx, IOCTL_DEVICE_SII9022A_QUERY_HPD, hpd, nullptr);
            if (status < 0) {
                extFailure("IOCTL_DEVICE_SII9022A_QUERY_HPD");
            } else {
                uint32_t mode = VSYS_STD_1080P_60;
                status = Device_sii9022aControl(gExt.hdmiTx, IOCTL_DEVICE_VIDEO_ENCODER_SET_MODE, &mode, nullptr);
                if (status < 0)
                    extFailure("IOCTL_DEVICE_VIDEO_ENCODER_SET_MODE");
            }
        }
        OSA_assertText(status >= 0, "status >= 0");
        if (status < 0)
            result = status;
    }
    if (prm.enableThsFilters) {
        const int32_t status = Device_thsFiltersInit();
        gExt.thsOpen = true;
        Device_thsFiltersSetModeA(5);
        Device_thsFiltersSetModeB(0);
        // An earlier transmitter error takes precedence; a filter error is returned only when
        // nothing failed before it.
        if (status < 0 && result == OSA_SOK)
            result = status;
    }
    return result;
}

// The transmitter is released whenever a handle is held, whatever prm says, whereas the filters
// also need their flag in prm. Clearing the handle and the bool makes a repeated call skip both
// blocks.
void Vdis_extDevicesExit(const Vdis_Params& prm)
{
    if (gExt.hdmiTx) {
        // The handle is deleted before its driver is shut down, the reverse of the order used at
        // set-up.
        Device_sii9022aDelete(gExt.hdmiTx, nullptr);
        gExt.hdmiTx = nullptr;
        gVdisModuleContext.hdmiTxHandle = nullptr;
        Device_sii9022aDeInit();
    }
    if (prm.enableThsFilters && gExt.thsOpen) {
        Device_thsFiltersDeInit();
        gExt.thsOpen = false;
    }
}

// Passes no argument block, so it suits only commands that need none. Without a transmitter from
// Vdis_extDevicesInit it returns OSA_EFAIL and sends nothing.
int32_t Vdis_extTransmitterCmd(uint32_t cmd)
{
    if (!gExt.hdmiTx)
        return OSA_EFAIL;
    return Device_sii9022aControl(gExt.hdmiTx, cmd, nullptr, nullptr);
}
