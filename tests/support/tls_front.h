// TLS in front of a loopback fake server: a certificate for 127.0.0.1 made at test time and
// a relay that ends TLS on its own port and passes the plain bytes on to the fake, so the
// fake records the request exactly as the client sent it. Clients trust the certificate
// through their CA bundle option (CaFile()); nothing turns certificate checks off.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dovrel::testing {

// A self-signed certificate (it is its own authority) for IP 127.0.0.1 and "localhost",
// written as PEM files into dir.
struct TestCert {
  std::string certFile;  // also the CA bundle clients use
  std::string keyFile;
};
TestCert MakeTestCert(const std::string& dir);

class TlsFront {
 public:
  // Listens on 127.0.0.1 and relays every connection to 127.0.0.1:backendPort.
  TlsFront(const TestCert& cert, int backendPort);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:<port>", the address a user would paste without a scheme.
  std::string HostPort() const;
  std::string BaseURL() const { return "https://" + HostPort(); }

 private:
  void AcceptLoop();
  void Relay(int client);

  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  int backendPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

}  // namespace dovrel::testing
