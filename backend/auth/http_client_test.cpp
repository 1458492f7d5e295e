#include "http_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <thread>

#include "auth/tests/test_keys.h"

namespace veltrano::auth {
namespace {

using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// A certificate for 127.0.0.1 signed with its own key: no trusted root vouches for it.
Certificate selfSignedFor127(EVP_PKEY* key) {
  Certificate cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* altName = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert.get(), altName, -1);
  X509_EXTENSION_free(altName);
  X509_sign(cert.get(), key, EVP_sha256());
  return cert;
}

// The providers' endpoints are reached only when the system's trusted roots vouch for them: a
// server with a certificate of its own making gets no request, whatever its name and address.
TEST(HttpClient, RefusesAServerNoTrustedRootVouchesFor) {
  auto key = testing::generateKey("EC", "P-256");
  Certificate cert = selfSignedFor127(key.get());
  httplib::SSLServer server(cert.get(), key.get());
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> answered{0};
  server.Get("/token", [&](const httplib::Request&, httplib::Response& res) {
    ++answered;
    res.set_content("token", "text/plain");
  });
  server.Post("/token", [&](const httplib::Request&, httplib::Response& res) {
    ++answered;
    res.set_content("token", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread loop([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  // The server answers a client that trusts anything: the refusals below are the client's own.
  httplib::Client trusting(fmt::format("https://127.0.0.1:{}", port));
  trusting.enable_server_certificate_verification(false);
  auto seen = trusting.Get("/token");
  std::string url = fmt::format("https://127.0.0.1:{}/token", port);
  auto got = httpGet(url, "bearer");
  auto posted = httpPostForm(url, {{"code", "c"}});
  server.stop();
  loop.join();

  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->body, "token");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), fmt::format("GET \"{}\": SSLServerVerification error", url));
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().text(), fmt::format("POST \"{}\": SSLServerVerification error", url));
  EXPECT_EQ(answered, 1);
}

}  // namespace
}  // namespace veltrano::auth
