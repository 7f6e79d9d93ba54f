// Base of the board's media subsystems: a common life cycle (set defaults,
// init, start, post start-up, stop, de-init) with two guard flags and one
// debug log line per step.
#pragma once

#include <cstdint>
#include <string>

namespace mfw {

class SubSystem {
public:
    SubSystem() = default;
    virtual ~SubSystem();
    SubSystem(const SubSystem&) = delete;
    SubSystem& operator=(const SubSystem&) = delete;

    // Derived overrides call the base step first and return at once with
    // its negative result.
    virtual int start();
    virtual int stop();
    virtual int init();
    virtual int deinit();
    virtual int postStartup();
    virtual int setDefaults();
    virtual std::string name() const = 0;

    bool started() const { return started_ != 0; }
    bool initialised() const { return initialised_ != 0; }

private:
    void logStep(const char* step) const;

    uint8_t started_ = 0;
    uint8_t initialised_ = 0;
};

}  // namespace mfw
