// The framework up against fake cores for the stock chains: the system
// module set to a use case, the commands each call sends read back from the
// cores' journals.
#pragma once

#include "system_fixture.h"

#include "mfw_vcap.h"
#include "mfw_vdec.h"
#include "mfw_vdis.h"
#include "mfw_venc.h"
#include "mfw_vsys.h"

#include <cstring>
#include <string>
#include <vector>

inline uint32_t wordAt(const std::vector<uint8_t>& b, size_t off)
{
    uint32_t w = 0;
    if (off + 4 <= b.size())
        std::memcpy(&w, b.data() + off, 4);
    return w;
}

class UseCaseTest : public SystemUp {
protected:
    void SetUp() override
    {
        SystemUp::SetUp();
        OSA_setAssertWait(0);
        initModules(VSYS_USECASE_APPLICATION_CHAIN);
    }
    void TearDown() override
    {
        Vsys_setSystemBypass(1);
        Vsys_exit();
        Vsys_setSystemBypass(0);
        SystemUp::TearDown();
    }
    // Vsys_init with the use case and flags; the modules at their defaults.
    // The framework stays as the fixture brought it up; the display
    // configuration commands are sent again (bypass off) afterwards.
    void initModules(uint32_t useCase, const Vsys_Params* flags = nullptr)
    {
        Vsys_setSystemBypass(1);
        Vsys_Params p;
        Vsys_paramsInit(&p);
        if (flags)
            p = *flags;
        p.systemUseCase = useCase;
        Vsys_init(&p);
        Vsys_setStatisticsPause(0);
        gVcapModuleContext.vcapConfig.enableVideoDecoderDevices = 0;
        Vsys_setSystemBypass(0);
    }
    // Commands the cores took since mark(), core after core (DSP, VIDEO, VPSS).
    void mark()
    {
        for (uint32_t p = 0; p < 3; p++)
            seen_[p] = core(p).journal().size();
    }
    std::vector<FakeCore::Command> since(uint32_t proc)
    {
        const auto j = core(proc).journal();
        return std::vector<FakeCore::Command>(j.begin() + static_cast<long>(seen_[proc]), j.end());
    }
    std::vector<FakeCore::Command> since()
    {
        std::vector<FakeCore::Command> all;
        for (uint32_t p = 0; p < 3; p++) {
            const auto j = since(p);
            all.insert(all.end(), j.begin(), j.end());
        }
        return all;
    }
    size_t seen_[3] = {};
};
