#pragma once
// Serial ports of device grants: open with line settings, write in pieces, modem lines, one reader
// thread per open port ("vl-serial-<grant id>") that sends `serial.data` and reports a lost port.

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/src/ext/bridge/error.hpp"
#include "app/src/ext/hw/delivery_gate.hpp"
#include "app/src/ext/hw/hw_state.hpp"
#include "core/src/base/thread.hpp"
#include "platform/include/hw/serial_port.hpp"

namespace velorn::app::ext {

struct SerialHandle {
    std::atomic<bool> stop{false};
    std::mutex port_mutex;  // guards port; held for one library call
    std::unique_ptr<platform::SerialPort> port;
    NamedThread reader;  // joined by serial_close; the reader thread shares the handle
    std::atomic<std::thread::id> reader_id{};
    std::atomic<bool> reader_lost{false};  // the reader ended on a read failure
    DeliveryGate delivery;  // one "serial.data" at a time; closed with the port
};

// One serial bridge call on a blocking worker: open, close, write, setSignals, getSignals.
BridgeResult<nlohmann::ordered_json> serial_call(lib::App& app, const std::string& op, const std::string& id,
                                                 const DeviceGrant& grant, const nlohmann::ordered_json& args);
// Closes the port of a grant id when it is open: stops and joins its reader. Never fails.
void serial_close(HwState& state, const std::string& id);
// The chooser's rows: USB ports first, the page's filters applied.
BridgeResult<std::vector<ChooserRow>> serial_list(HwState& state, const nlohmann::ordered_json& request);

}  // namespace velorn::app::ext
