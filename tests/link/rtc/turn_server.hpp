#pragma once
// A coturn TURN server on loopback for one test: a temporary config, free ports, a user with a
// password, stopped by the destructor.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace velorn::test::rtc {

class TurnServer {
  public:
    // nullptr with `why` set when coturn is not installed or does not come up.
    static std::unique_ptr<TurnServer> start(std::string* why);
    ~TurnServer();

    std::string url() const;  // "turn:127.0.0.1:<port>?transport=udp"
    const std::string& user() const { return m_user; }
    const std::string& password() const { return m_password; }
    // Stops the server's process (SIGSTOP), so nothing it relays moves until resume().
    bool pause();
    bool resume();

  private:
    enum class Start { listening, port_taken, failed };
    TurnServer() = default;
    Start start_once(std::string* why);
    void stop();
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
    std::filesystem::path m_dir;
    std::string m_user = "velorn";
    std::string m_password;
};

}  // namespace velorn::test::rtc
