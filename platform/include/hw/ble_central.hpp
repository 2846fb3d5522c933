#pragma once
// A Bluetooth LE central: the first adapter, scanning, the peripherals it knows, connections, GATT
// services and characteristics, reads, writes, notifications and the adapter's disconnections.
// Linux: BlueZ over the system bus (D-Bus, through sdbus-c++); signals arrive on one event-loop
// thread of the adapter's connection.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velorn::platform {

struct BleFailure {
    enum class Kind { Timeout, NoAdapter, Failed };
    Kind kind = Kind::Failed;
    std::string text;
};
template <class T>
using BleResult = std::expected<T, BleFailure>;

struct BlePeripheral {
    std::string path;
    std::string address;  // "AA:BB:CC:DD:EE:FF"
    std::optional<std::string> name;   // the advertised local name
    std::optional<std::string> alias;  // the stack's other name (none when it only repeats the address)
    std::optional<std::int16_t> rssi;
    std::vector<std::string> uuids;  // advertised services, as the stack writes them
};

struct BleGattService {
    std::string path, uuid;
    bool primary = true;
};
struct BleGattCharacteristic {
    std::string path, uuid, service_uuid;
    std::uint8_t properties = 0;  // GATT property bits: 0x02 read, 0x04 write without response, 0x08 write, 0x10 notify, 0x20 indicate
};
struct BleGatt {
    std::vector<BleGattService> services;
    std::vector<BleGattCharacteristic> characteristics;
};

// A subscription to the adapter's signals; ends when destroyed.
class BleWatch {
public:
    virtual ~BleWatch() = default;
};

class BleAdapter {
public:
    // The first adapter the stack lists, waiting at most `timeout`.
    static BleResult<std::shared_ptr<BleAdapter>> first(std::chrono::milliseconds timeout);
    virtual ~BleAdapter() = default;

    virtual BleResult<void> start_scan() = 0;  // every advertising LE peripheral, no platform filter
    virtual void stop_scan() = 0;
    virtual BleResult<std::vector<BlePeripheral>> peripherals() = 0;
    // The peripheral object of an address, known to the adapter.
    virtual BleResult<std::string> peripheral(const std::string& address) = 0;
    virtual BleResult<bool> is_connected(const std::string& path) = 0;
    virtual BleResult<void> connect(const std::string& path, std::chrono::milliseconds timeout) = 0;
    // Waits until the peripheral's services are known.
    virtual BleResult<void> discover(const std::string& path, std::chrono::milliseconds timeout) = 0;
    virtual BleResult<BleGatt> gatt(const std::string& path) = 0;
    virtual BleResult<std::vector<std::uint8_t>> read(const std::string& characteristic, std::chrono::milliseconds timeout) = 0;
    virtual BleResult<void> write(const std::string& characteristic, const std::vector<std::uint8_t>& value,
                                  bool with_response, std::chrono::milliseconds timeout) = 0;
    virtual BleResult<void> subscribe(const std::string& characteristic, bool on, std::chrono::milliseconds timeout) = 0;
    virtual void disconnect(const std::string& path, std::chrono::milliseconds timeout) = 0;

    // Values notified by the characteristics below a peripheral: (characteristic object, value).
    using ValueFn = std::function<void(const std::string&, const std::vector<std::uint8_t>&)>;
    virtual BleResult<std::unique_ptr<BleWatch>> watch_values(const std::string& path, ValueFn fn) = 0;
    // Peripherals of this adapter that became disconnected, by address.
    virtual BleResult<std::unique_ptr<BleWatch>> watch_disconnects(std::function<void(const std::string&)> fn) = 0;
};

}  // namespace velorn::platform
