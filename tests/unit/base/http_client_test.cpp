/*
 * Checks that the HTTP layer names a library it cannot load in its TransportError and still loads
 * the real one afterwards. It also checks that plain http is refused except to a loopback address.
 */
#include "quelm/base/http_client.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quelm::http {
namespace {

TEST(HttpClient, LibcurlIsLoadedOnFirstUseAndAMissingLibraryIsNamed) {
  try {
    load_library("libquelm-no-such-curl.so.4");
    FAIL() << "a library that does not exist was loaded";
  } catch (const TransportError& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "the HTTP library libquelm-no-such-curl.so.4 could not be loaded"),
              std::string::npos)
        << e.what();
  }
  // The failed load of another name leaves the real library usable.
  EXPECT_NO_THROW(load_library());
  // https passes for any host; plain http passes only for the loopback address, and text that is
  // not a URL fails.
  EXPECT_TRUE(allowed_url("https://example.com/api"));
  EXPECT_TRUE(allowed_url("http://127.0.0.1:8080/x"));
  EXPECT_FALSE(allowed_url("http://example.com/api"));
  EXPECT_FALSE(allowed_url("not a url"));
  Request plain;
  plain.url = "http://example.com/";
  // Because the URL is refused, request throws TransportError.
  EXPECT_THROW(request(plain), TransportError);
}

}  // namespace
}  // namespace quelm::http
