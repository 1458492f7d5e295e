#include <netdb.h>

#include <gtest/gtest.h>

#include "pinger/dial.h"

namespace veltrano::pinger {
namespace {

// A lookup that finished just as its time ran out cannot be cancelled any more: its result must
// still be freed.
TEST(PingerTest, AbandonedLookupThatFinishedIsFreed) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  gaicb request{};
  request.ar_name = "127.0.0.1";
  request.ar_service = "443";
  request.ar_request = &hints;
  gaicb* list[] = {&request};
  ASSERT_EQ(getaddrinfo_a(GAI_WAIT, list, 1, nullptr), 0);
  ASSERT_EQ(gai_error(&request), 0);
  ASSERT_NE(request.ar_result, nullptr);
  abandonLookup(request);
  EXPECT_EQ(request.ar_result, nullptr);
}

}  // namespace
}  // namespace veltrano::pinger
