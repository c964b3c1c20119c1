// A dnsmasq serving records given on its command line, on one loopback
// address and port, for the life of a test. It answers for ".test" from those
// records alone and forwards nothing anywhere.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace relay::test {

class Dnsmasq {
 public:
  static constexpr const char* dnsmasqPath = "/usr/sbin/dnsmasq";
  static bool installed() { return ::access(dnsmasqPath, X_OK) == 0; }

  // records: dnsmasq options such as "--host-record=a.test,127.0.0.2" or
  // "--srv-host=_relay._tcp.r.test,a.test,7000".
  Dnsmasq(std::string address, int port, const std::vector<std::string>& records)
      : address_(std::move(address)), port_(port) {
    dir_ = std::filesystem::temp_directory_path() /
           ("dnsmasq-" + std::to_string(::getpid()) + "-" + std::to_string(port));
    std::filesystem::create_directories(dir_);
    std::vector<std::string> args{dnsmasqPath,
                                  "--keep-in-foreground",
                                  "--no-resolv",
                                  "--no-hosts",
                                  "--no-poll",
                                  "--conf-file=/dev/null",
                                  "--bind-interfaces",
                                  "--local=/test/",
                                  "--log-facility=-",
                                  "--pid-file=" + (dir_ / "pid").string(),
                                  "--listen-address=" + address_,
                                  "--port=" + std::to_string(port_)};
    args.insert(args.end(), records.begin(), records.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = (dir_ / "log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawn(&pid_, dnsmasqPath, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Dnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  // Waits until its UDP port is taken, that is until it serves; false when
  // it ended instead (its port was taken, say).
  bool ready(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (udpPortTaken()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // One serving on a port of 127.0.0.1 that was free for UDP and TCP (it
  // takes both); nothing when none would start.
  static std::unique_ptr<Dnsmasq> onFreePort(const std::vector<std::string>& records) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      auto dns = std::make_unique<Dnsmasq>("127.0.0.1", freePort(), records);
      if (dns->ready()) return dns;
    }
    return nullptr;
  }

  std::string servers() const { return address_ + ":" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  static int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof sin;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &size);
    ::close(fd);
    return ntohs(sin.sin_port);
  }

  bool udpPortTaken() const {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::inet_pton(AF_INET, address_.c_str(), &sin.sin_addr);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0;
    ::close(fd);
    return taken;
  }

  std::string address_;
  int port_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace relay::test
