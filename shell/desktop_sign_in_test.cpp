// Google sign-in completes in the desktop window: the real page and shell, the product's loopback
// listener and code exchange (tests/desktop_page_host.cpp --sign-in), the system browser played by
// the launcher double, which follows the provider's redirect to the listener as a browser does once
// the user agreed. The provider's endpoints and the service are stand-ins on loopback
// (tests/sign_in_doubles.h). Everything runs in a network namespace of the test's own: the page
// reaches the service at the address of a build without settings (127.0.0.1:8787), and nothing
// can leave it. The window runs as root and as an unprivileged user.
#include <unistd.h>

#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/oauth_client.h"
#include "tests/desktop_screen.h"
#include "tests/network_namespace.h"
#include "tests/sign_in_doubles.h"

namespace veltrano::shell {
namespace {

using namespace std::chrono_literals;
using testing::Point;
using testing::ProviderDouble;

constexpr int kServicePort = 8787;

class DesktopSignInTest : public testing::DesktopScreenTest {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "the test's network namespace needs root";
    DesktopScreenTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ns_ = std::make_unique<testing::NetworkNamespace>("vssignin" + std::to_string(getpid()), root_);
    ASSERT_TRUE(ns_->made()) << ns_->error();
    ASSERT_TRUE(provider_.server.serve(*ns_, 0));
    ASSERT_TRUE(service_.server.serve(*ns_, kServicePort));
  }
  // The namespace goes before the scratch directory, where `ip` writes its errors; the host still
  // in it is ended right after.
  void TearDown() override {
    ns_.reset();
    DesktopScreenTest::TearDown();
  }

  std::string trail() {
    return fmt::format("\nrecorded:\n{}provider:\n{}service:\n{}host:\n{}", recorded(), provider_.server.requests(),
                       service_.server.requests(), host_->standardError());
  }

  std::unique_ptr<testing::NetworkNamespace> ns_;
  ProviderDouble provider_;
  testing::ServiceDouble service_;
};

TEST_P(DesktopSignInTest, GoogleSignInCompletesInTheWindow) {
  launch({"--sign-in", provider_.server.url()}, {"VELTRANO_TEST_CONSENT=" + std::string(ProviderDouble::kConsentCode)},
         ns_->exec());
  ASSERT_TRUE(pageCalled("page loaded")) << host_->standardError();
  Point button = settledGoogleButton();
  ASSERT_NE(button, Point{}) << "no sign-in button on the screen";
  click(button);
  ASSERT_TRUE(pageCalled("call StartOAuth")) << trail();

  // The authorisation address went to the browser, which came back to the listener it names.
  waitForRecordedLines(2);
  std::smatch lines;
  std::string record = recorded();
  ASSERT_TRUE(std::regex_match(record, lines, std::regex("(https://accounts\\.example\\.test/o/oauth2/auth\\?[^\n]*)\n"
                                                         "callback ([0-9]+)\n")))
      << trail();
  EXPECT_EQ(lines[2].str(), "200") << trail();
  auto address = auth::queryParams(lines[1].str());
  ASSERT_TRUE(std::regex_match(address["redirect_uri"], std::regex(R"(http://127\.0\.0\.1:\d+/callback)")))
      << address["redirect_uri"];

  // The listener exchanged the code it was given, for the client of the authorisation address.
  auto form = provider_.tokenForm();
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"], ProviderDouble::kConsentCode);
  EXPECT_EQ(form["redirect_uri"], address["redirect_uri"]);
  EXPECT_EQ(form["client_id"], address["client_id"]);
  EXPECT_FALSE(form["client_secret"].empty());

  // The page took the result and signed in with the provider's ID token and profile.
  ASSERT_TRUE(pageCalled("call GetOAuthResult")) << trail();
  // The home screen's connect button asks which protocol the back end runs: the page left sign-in.
  ASSERT_TRUE(pageCalled("call GetActiveProtocol")) << trail();
  nlohmann::json signIn = service_.signIn();
  EXPECT_EQ(signIn["IdToken"], std::string(ProviderDouble::kIdToken)) << signIn;
  EXPECT_EQ(signIn["Email"], std::string(ProviderDouble::kEmail)) << signIn;
  EXPECT_EQ(signIn["Name"], std::string(ProviderDouble::kName)) << signIn;
  EXPECT_EQ(signIn["Channel"], "google") << signIn;

  host_->signal(SIGTERM);
  EXPECT_EQ(host_->wait(), 0) << host_->standardError();
}

INSTANTIATE_TEST_SUITE_P(Users, DesktopSignInTest, ::testing::Values(false, true), testing::userName);

}  // namespace
}  // namespace veltrano::shell
