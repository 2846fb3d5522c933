#pragma once
// A serial port: opening with line settings, a second handle for a reader, reads with a time-out,
// writes, flushing, the modem lines and break. Linux: termios on /dev/tty*; opening raises DTR and RTS.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace velorn::platform {

enum class SerialParity { None, Even, Odd };
enum class SerialFlow { None, Hardware, Software };

struct SerialSettings {
    std::uint32_t baud = 9600;
    int data_bits = 8;
    int stop_bits = 1;
    SerialParity parity = SerialParity::None;
    SerialFlow flow = SerialFlow::None;
};

// Why an open failed, by the system's error kind.
enum class SerialOpenFailure { Gone, Denied, Busy, Other };
struct SerialOpenError {
    SerialOpenFailure kind;
    std::string text;
};

// One read or write: bytes moved, or Retry (nothing now: timed out, would block, interrupted), or Failed.
struct SerialIo {
    enum class Status { Ok, Retry, Failed };
    Status status = Status::Ok;
    std::size_t bytes = 0;
    std::string error;
};

struct SerialLines {
    std::optional<bool> cts, dsr, ri, cd;  // none where the driver cannot tell
};

class SerialPort {
public:
    static std::expected<std::unique_ptr<SerialPort>, SerialOpenError> open(const std::string& path,
                                                                             const SerialSettings& settings);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // A second handle to the same port (the reader's), or the system's error text.
    std::expected<std::unique_ptr<SerialPort>, std::string> duplicate() const;

    // Waits at most `timeout` for data.
    SerialIo read(std::span<std::uint8_t> into, std::chrono::milliseconds timeout);
    SerialIo write(std::span<const std::uint8_t> bytes);
    // Waits at most `timeout` until a write can make progress.
    void wait_writable(std::chrono::milliseconds timeout) const;
    void drain();
    void discard_output();

    std::expected<void, std::string> set_dtr(bool on);
    std::expected<void, std::string> set_rts(bool on);
    std::expected<void, std::string> set_break(bool on);
    SerialLines lines();

private:
    explicit SerialPort(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

}  // namespace velorn::platform
