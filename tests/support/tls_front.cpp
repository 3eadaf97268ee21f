/*
 * Makes a self-signed P-256 certificate and key as PEM files, and runs a TLS server on a loopback
 * port. Its accept thread starts one relay thread per connection. Each relay completes the
 * handshake, opens a plain connection to the backend port, and copies bytes both ways until either
 * side ends or the front stops. All threads share the stop flag. The destructor sets it, joins the
 * acceptor first so no new relay can start, then joins the relays.
 */
#include "support/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace dovrel::testing {

namespace {

// Each checked OpenSSL step turns a failure into an exception naming that step.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Passing cert as both issuer and subject lets extensions such as the subject key identifier
  // hash be worked out from this certificate itself.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCert MakeTestCert(const std::string& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from one hour ago until seven days (604800 seconds) ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("dovrel test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // CA:TRUE with keyCertSign lets this one certificate serve as the trust anchor that clients load
  // as their CA bundle.
  AddExt(cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExt(cert, NID_subject_key_identifier, "hash");
  AddExt(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  Check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");

  TestCert out{dir + "/test-ca.pem", dir + "/test-key.pem"};
  FILE* f = std::fopen(out.certFile.c_str(), "w");
  Check(f != nullptr && PEM_write_X509(f, cert) == 1, "write certificate");
  std::fclose(f);
  f = std::fopen(out.keyFile.c_str(), "w");
  Check(f != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

struct TlsFront::Ctx {
  SSL_CTX* ssl = nullptr;
  ~Ctx() { SSL_CTX_free(ssl); }
};

TlsFront::TlsFront(const TestCert& cert, int backendPort)
    : ctx_(std::make_unique<Ctx>()), backendPort_(backendPort) {
  ctx_->ssl = SSL_CTX_new(TLS_server_method());
  Check(ctx_->ssl != nullptr, "context");
  Check(SSL_CTX_use_certificate_file(ctx_->ssl, cert.certFile.c_str(), SSL_FILETYPE_PEM) == 1,
        "load certificate");
  Check(SSL_CTX_use_PrivateKey_file(ctx_->ssl, cert.keyFile.c_str(), SSL_FILETYPE_PEM) == 1,
        "load key");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::listen(listenFd_, 16) == 0,
        "listen");
  socklen_t len = sizeof(addr);
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The zeroed port let the kernel choose one, and getsockname reads it back. The thread starts
  // only after listenFd_ and port_ are set.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TlsFront::~TlsFront() {
  stop_ = true;
  acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  ::close(listenFd_);
}

std::string TlsFront::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

void TlsFront::AcceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms poll lets the loop see stop_ soon instead of blocking in accept.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    conns_.emplace_back([this, client] { Relay(client); });
  }
}

void TlsFront::Relay(int client) {
  SSL* ssl = SSL_new(ctx_->ssl);
  SSL_set_fd(ssl, client);
  const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(backendPort_));
  // The handshake runs blocking with a bound: a client that never speaks is dropped.
  timeval tv{2, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const bool up = SSL_accept(ssl) == 1 &&
                  ::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  timeval none{0, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
  char buf[16384];
  while (up && !stop_) {
    // Bytes that OpenSSL has already decrypted and buffered do not show on the socket, so poll is
    // skipped while any remain.
    if (SSL_pending(ssl) == 0) {
      pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      // Backend data, or its hang-up, is handled first. A recv of 0 or less, or a failed TLS
      // write, ends the relay.
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(backend, buf, sizeof(buf), 0);
        if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
        continue;
      }
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    }
    const int n = SSL_read(ssl, buf, sizeof(buf));
    if (n <= 0) {
      const int err = SSL_get_error(ssl, n);
      // These two errors mean a record or handshake message is not complete yet, so the loop tries
      // again.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
      break;
    }
    if (::send(backend, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  if (up) SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(backend);
  ::close(client);
}

}  // namespace dovrel::testing
