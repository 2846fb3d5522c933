#include "platform/include/hw/serial_port.hpp"

#include <asm/termbits.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace velorn::platform {
namespace {

std::string err_text(int e) { return std::strerror(e); }

std::expected<void, std::string> apply(int fd, const SerialSettings& s) {
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) return std::unexpected(err_text(errno));
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD);
    t.c_cflag |= CLOCAL | CREAD | BOTHER;
    switch (s.data_bits) {
        case 5: t.c_cflag |= CS5; break;
        case 6: t.c_cflag |= CS6; break;
        case 7: t.c_cflag |= CS7; break;
        default: t.c_cflag |= CS8; break;
    }
    if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
    if (s.parity != SerialParity::None) t.c_cflag |= PARENB | (s.parity == SerialParity::Odd ? PARODD : 0);
    if (s.flow == SerialFlow::Hardware) t.c_cflag |= CRTSCTS;
    if (s.flow == SerialFlow::Software) t.c_iflag |= IXON | IXOFF;
    t.c_ispeed = t.c_ospeed = s.baud;
    t.c_cflag &= ~(CBAUD << IBSHIFT);
    t.c_cflag |= BOTHER << IBSHIFT;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::ioctl(fd, TCSETS2, &t) != 0) return std::unexpected(err_text(errno));
    return {};
}

std::expected<void, std::string> modem_bit(int fd, int bit, bool on) {
    if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) return std::unexpected(err_text(errno));
    return {};
}

}  // namespace

std::expected<std::unique_ptr<SerialPort>, SerialOpenError> SerialPort::open(const std::string& path,
                                                                             const SerialSettings& settings) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        const auto kind = e == ENOENT || e == ENODEV || e == ENXIO ? SerialOpenFailure::Gone
                          : e == EACCES || e == EPERM               ? SerialOpenFailure::Denied
                          : e == EBUSY                              ? SerialOpenFailure::Busy
                                                                    : SerialOpenFailure::Other;
        return std::unexpected(SerialOpenError{kind, err_text(e)});
    }
    // Another program holding the port exclusively answers EBUSY.
    if (::ioctl(fd, TIOCEXCL) != 0 && errno == EBUSY) {
        ::close(fd);
        return std::unexpected(SerialOpenError{SerialOpenFailure::Busy, err_text(EBUSY)});
    }
    if (auto ok = apply(fd, settings); !ok) {
        ::close(fd);
        return std::unexpected(SerialOpenError{SerialOpenFailure::Other, ok.error()});
    }
    return std::unique_ptr<SerialPort>(new SerialPort(fd));
}

SerialPort::~SerialPort() {
    if (m_fd >= 0) ::close(m_fd);
}

std::expected<std::unique_ptr<SerialPort>, std::string> SerialPort::duplicate() const {
    const int fd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(err_text(errno));
    return std::unique_ptr<SerialPort>(new SerialPort(fd));
}

SerialIo SerialPort::read(std::span<std::uint8_t> into, std::chrono::milliseconds timeout) {
    pollfd p{m_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r == 0) return {SerialIo::Status::Retry, 0, {}};
    if (r < 0) {
        if (errno == EINTR) return {SerialIo::Status::Retry, 0, {}};
        return {SerialIo::Status::Failed, 0, err_text(errno)};
    }
    if (p.revents & POLLNVAL) return {SerialIo::Status::Failed, 0, err_text(EBADF)};
    const ssize_t n = ::read(m_fd, into.data(), into.size());
    if (n > 0) return {SerialIo::Status::Ok, static_cast<std::size_t>(n), {}};
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return {SerialIo::Status::Retry, 0, {}};
    // A hung-up line reads 0 bytes with POLLHUP set: the device is gone.
    if (n == 0 && (p.revents & (POLLHUP | POLLERR))) return {SerialIo::Status::Failed, 0, "hang-up"};
    if (n == 0) return {SerialIo::Status::Ok, 0, {}};
    return {SerialIo::Status::Failed, 0, err_text(errno)};
}

SerialIo SerialPort::write(std::span<const std::uint8_t> bytes) {
    const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
    if (n >= 0) return {SerialIo::Status::Ok, static_cast<std::size_t>(n), {}};
    if (errno == EAGAIN || errno == EINTR) return {SerialIo::Status::Retry, 0, {}};
    return {SerialIo::Status::Failed, 0, err_text(errno)};
}

void SerialPort::wait_writable(std::chrono::milliseconds timeout) const {
    pollfd p{m_fd, POLLOUT, 0};
    (void)::poll(&p, 1, static_cast<int>(timeout.count()));
}

void SerialPort::drain() {
    // Bounded: a port that never drains (flow control held off) must not hang the caller.
    pollfd p{m_fd, POLLOUT, 0};
    (void)::poll(&p, 1, 1000);
}

void SerialPort::discard_output() { (void)::ioctl(m_fd, TCFLSH, TCOFLUSH); }

std::expected<void, std::string> SerialPort::set_dtr(bool on) { return modem_bit(m_fd, TIOCM_DTR, on); }
std::expected<void, std::string> SerialPort::set_rts(bool on) { return modem_bit(m_fd, TIOCM_RTS, on); }

std::expected<void, std::string> SerialPort::set_break(bool on) {
    if (::ioctl(m_fd, on ? TIOCSBRK : TIOCCBRK) != 0) return std::unexpected(err_text(errno));
    return {};
}

SerialLines SerialPort::lines() {
    int bits = 0;
    if (::ioctl(m_fd, TIOCMGET, &bits) != 0) return {};
    return {(bits & TIOCM_CTS) != 0, (bits & TIOCM_DSR) != 0, (bits & TIOCM_RI) != 0, (bits & TIOCM_CD) != 0};
}

}  // namespace velorn::platform
