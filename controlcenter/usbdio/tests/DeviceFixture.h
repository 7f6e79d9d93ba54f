// Device tests: what the worker reports, recorded through the plain callbacks.
#pragma once

#include <mutex>
#include <vector>

#include "SimFixture.h"
#include "usbdio/UsbDioDevice.h"

namespace usbdiotest {

// Records what a device's callbacks deliver and gives tests locked copies of it. Each test owns
// one recorder and one device: SetUp() publishes the recorder through Current(), Listen() attaches
// the static callbacks, and these find the recorder there and append under its mutex. Tests that
// check reports call Listen() before StartWorker(), so that the reports of the first exchange are
// caught too.
struct Report {
    int kind;  // 0 error, 1 point
    int row;
    size_t point;
    int value;
};

// What the callbacks saw; one per test, reached through a global since the
// callbacks are plain function pointers.
class Recorder {
public:
    // Gives a reference to the pointer, so SetUp() and TearDown() assign through it. m_mu does not
    // guard the pointer, so it must stay unchanged while a worker can call back.
    static Recorder*& Current()
    {
        static Recorder* current = nullptr;
        return current;
    }

    // The copy is made under the lock, so a test can walk it while the worker goes on appending.
    std::vector<Report> Reports()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_reports;
    }
    std::vector<int> Errors()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_errors;
    }
    std::vector<std::pair<size_t, bool>> Inputs()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_inputs;
    }
    // Point reports of one point.
    size_t Count(int row, size_t point)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        size_t n = 0;
        for (const Report& r : m_reports) {
            // Error events carry a row and a point as well; the test for kind 1 keeps them out of
            // the count.
            n += r.kind == 1 && r.row == row && r.point == point ? 1 : 0;
        }
        return n;
    }
    bool HasError(int code)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        for (int e : m_errors) {
            if (e == code) {
                return true;
            }
        }
        return false;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_reports.clear();
        m_errors.clear();
        m_inputs.clear();
    }

    static void OnInput(size_t point, bool on, UsbDioDevice*)
    {
        Recorder* r = Current();
        std::lock_guard<std::mutex> lock(r->m_mu);
        r->m_inputs.emplace_back(point, on);
    }
    static void OnError(int code, UsbDioDevice*)
    {
        Recorder* r = Current();
        std::lock_guard<std::mutex> lock(r->m_mu);
        r->m_errors.push_back(code);
    }
    static void OnEvent(int kind, int row, size_t point, int value, UsbDioDevice*)
    {
        Recorder* r = Current();
        std::lock_guard<std::mutex> lock(r->m_mu);
        r->m_reports.push_back(Report{kind, row, point, value});
    }

private:
    std::mutex m_mu;
    std::vector<Report> m_reports;
    std::vector<int> m_errors;
    std::vector<std::pair<size_t, bool>> m_inputs;
};

class DeviceTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        Recorder::Current() = &m_recorder;
        // A test that needs other timings replaces these before it opens the device.
        m_device.SetTimings(PatientTimings());
    }
    void TearDown() override
    {
        // Close goes first because it can still deliver -100, and the callbacks use Current()
        // without a null check.
        m_device.Close();
        SimTest::TearDown();
        Recorder::Current() = nullptr;
    }

    void Listen(UsbDioDevice& device)
    {
        device.SetInputCallback(&Recorder::OnInput);
        device.SetErrorCallback(&Recorder::OnError);
        device.SetEventCallback(&Recorder::OnEvent);
    }

    // Commands and write flags of the requests the module received.
    std::vector<uint8_t> Commands(const std::string& id)
    {
        std::vector<uint8_t> out;
        for (const usbdiosim::Message& m : m_sim->Requests(id)) {
            out.push_back(m.bytes[1]);
        }
        return out;
    }

    // Declared before the device, so it is destroyed after it.
    Recorder m_recorder;
    UsbDioDevice m_device;
};

}  // namespace usbdiotest
