/*
 * Table tests for parseRequestHead, covering which heads parse and how field values are trimmed
 * and looked up without regard to case, and for admissionRefusal under rules for port 4000 with a
 * token and a 1 MiB body limit. Each admission case lists a head without its closing empty line,
 * parses it, and compares the refusal, or its absence, with the expected one.
 */
#include "request_admission.h"

#include <gtest/gtest.h>

namespace veltrano::shell {
namespace {

TEST(RequestHeadTest, ParsesOnlyWellFormedHeads) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, so a case can carry an embedded NUL byte.
    std::string text;
    bool parses;
  } cases[] = {
      {"request line and fields", "POST /bridge/call?x=1 HTTP/1.1\r\nHost: a\r\nX:  b \r\n\r\n", true},
      {"request line only", "GET / HTTP/1.0\r\n\r\n", true},
      {"no end", "GET / HTTP/1.1\r\nHost: a\r\n", false},
      {"empty", "\r\n\r\n", false},
      {"bare line feed", "GET / HTTP/1.1\nHost: a\r\n\r\n", false},
      {"carriage return in a value", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", false},
      {"folded field", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", false},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", false},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", false},
      {"target not a path", "GET http://a/ HTTP/1.1\r\n\r\n", false},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", false},
      {"other version", "GET / HTTP/2\r\n\r\n", false},
      {"extra space", "GET  / HTTP/1.1\r\n\r\n", false},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 28), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRequestHead(c.text).has_value(), c.parses) << c.name;

  // "X:  b " is trimmed to "b", and values("X") also picks up "x: c", in arrival order.
  auto head = parseRequestHead("POST /bridge/call?x=1 HTTP/1.1\r\nHost: a\r\nX:  b \r\nx: c\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "/bridge/call?x=1");
  EXPECT_EQ(head->values("X"), (std::vector<std::string_view>{"b", "c"}));
}

TEST(RequestAdmissionTest, OwnHostOriginTokenAndDeclaredBoundedBody) {
  // 1024 * 1024 = 1048576 bytes is the largest body admitted.
  const AdmissionRules rules{.port = 4000, .token = "secret", .maxBody = 1024 * 1024};
  const std::string host = "Host: 127.0.0.1:4000\r\n";
  const std::string bearer = "Authorization: Bearer secret\r\n";
  // An empty optional: the case expects no refusal.
  std::optional<Refusal> admitted;
  struct Case {
    const char* name;
    std::string head;
    // The expected refusal; its status and text both must match.
    std::optional<Refusal> refusal;
  } cases[] = {
      {"static file", "GET /index.html HTTP/1.1\r\n" + host, admitted},
      {"localhost", "GET / HTTP/1.1\r\nHost: localhost:4000\r\nOrigin: http://localhost:4000\r\n", admitted},
      {"call", "POST /bridge/call HTTP/1.1\r\n" + host + bearer + "Content-Length: 20\r\nOrigin: http://127.0.0.1:4000\r\n", admitted},
      {"events with the token in the query", "GET /bridge/events?a=b&token=secret HTTP/1.1\r\n" + host, admitted},
      {"largest body", "POST /bridge/call HTTP/1.1\r\n" + host + bearer + "Content-Length: 1048576\r\n", admitted},
      {"length with leading zeros", "POST /bridge/call HTTP/1.1\r\n" + host + bearer + "Content-Length: 00000\r\n", admitted},
      {"large length with leading zeros", "POST /bridge/call HTTP/1.1\r\n" + host + bearer + "Content-Length: 0001048577\r\n",
       Refusal{413, "payload too large"}},
      {"no host", "GET / HTTP/1.1\r\n", Refusal{403, "forbidden host"}},
      {"foreign host", "GET / HTTP/1.1\r\nHost: evil.test:4000\r\n", Refusal{403, "forbidden host"}},
      {"host without port", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", Refusal{403, "forbidden host"}},
      {"other port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:4001\r\n", Refusal{403, "forbidden host"}},
      {"two hosts", "GET / HTTP/1.1\r\n" + host + "Host: evil.test\r\n", Refusal{403, "forbidden host"}},
      {"foreign origin", "GET / HTTP/1.1\r\n" + host + "Origin: http://evil.test\r\n", Refusal{403, "forbidden origin"}},
      {"origin of another scheme", "GET / HTTP/1.1\r\n" + host + "Origin: https://127.0.0.1:4000\r\n",
       Refusal{403, "forbidden origin"}},
      {"bridge without token", "GET /bridge/events HTTP/1.1\r\n" + host, Refusal{401, "unauthorized"}},
      {"call without token", "POST /bridge/call HTTP/1.1\r\n" + host + "Content-Length: 104857600\r\n",
       Refusal{401, "unauthorized"}},
      {"wrong token", "POST /bridge/call HTTP/1.1\r\n" + host + "Authorization: Bearer secreT\r\n",
       Refusal{401, "unauthorized"}},
      {"token in the query of a foreign parameter", "GET /bridge/events?xtoken=secret HTTP/1.1\r\n" + host,
       Refusal{401, "unauthorized"}},
      {"two authorizations", "POST /bridge/call HTTP/1.1\r\n" + host + bearer + bearer, Refusal{401, "unauthorized"}},
      {"body on a static path without token", "GET /index.html HTTP/1.1\r\n" + host + "Content-Length: 5\r\n",
       Refusal{401, "unauthorized"}},
      {"other method without token", "PUT /index.html HTTP/1.1\r\n" + host, Refusal{401, "unauthorized"}},
      {"encoded bridge path without token", "POST /%62ridge/call HTTP/1.1\r\n" + host, Refusal{401, "unauthorized"}},
      {"body too large", "POST /bridge/call HTTP/1.1\r\n" + host + bearer + "Content-Length: 1048577\r\n",
       Refusal{413, "payload too large"}},
      {"chunked body", "POST /bridge/call HTTP/1.1\r\n" + host + bearer + "Transfer-Encoding: chunked\r\n",
       Refusal{411, "length required"}},
      {"length not a number", "POST /bridge/call HTTP/1.1\r\n" + host + bearer + "Content-Length: +5\r\n",
       Refusal{400, "bad request"}},
      {"two lengths", "POST /bridge/call HTTP/1.1\r\n" + host + bearer + "Content-Length: 5\r\nContent-Length: 6\r\n",
       Refusal{400, "bad request"}},
  };
  // Order matters: "call without token" declares 100 MB yet gets 401, not 413, since the token is
  // checked before the size. "two hosts" yields no single Host value and so gets 403. "two
  // authorizations" is repeated, so the query is not consulted and the result is 401.
  for (const auto& c : cases) {
    // Appending "\r\n" supplies the empty line that ends a head; without it no case would parse.
    auto head = parseRequestHead(c.head + "\r\n");
    ASSERT_TRUE(head) << c.name;
    EXPECT_EQ(admissionRefusal(*head, rules), c.refusal) << c.name;
  }
}

}  // namespace
}  // namespace veltrano::shell
