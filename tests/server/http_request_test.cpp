// The HTTP client's own rules, without a server: error numbers of libcurl's
// codes, proxy text and bypass lists, header lines, transaction ids, resends.
#include "server/http_request.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <regex>
#include <unordered_set>

#include "server/http_error.h"
#include "server/http_session.h"

namespace {

using namespace http_error;

TEST(HttpError, EveryCurlCodeOfATransferHasItsNumber) {
  const struct {
    int code;
    uint32_t error;
  } cases[] = {  // those the transfers of the other tests do not meet
      {CURLE_OK, kNone}, {CURLE_COULDNT_RESOLVE_HOST, kNameNotResolved}, {CURLE_COULDNT_RESOLVE_PROXY, kNameNotResolved},
      {CURLE_PROXY, kCannotConnect}, {CURLE_SEND_ERROR, kResendRequest}, {CURLE_HTTP2_STREAM, kConnectionError},
      {CURLE_UNSUPPORTED_PROTOCOL, kInvalidServerResponse},  // "HTTP/0.9": garbage
      {CURLE_URL_MALFORMAT, kInvalidUrl}, {CURLE_TOO_MANY_REDIRECTS, kRedirectFailed},
      {CURLE_AUTH_ERROR, kLoginFailure}, {CURLE_SSL_CACERT_BADFILE, kSecureFailure},
      {CURLE_OUT_OF_MEMORY, kNotEnoughMemory}, {CURLE_NOT_BUILT_IN, kNotSupported},
      {CURLE_WRITE_ERROR, kInternalError}, {9999, kInternalError},
  };
  for (const auto& c : cases) EXPECT_EQ(FromCurlCode(c.code), c.error) << c.code;
  EXPECT_EQ(SecureFlagsFromVerifyResult(X509_V_OK), kSecureFlagCertCnInvalid);  // libcurl's name check
  EXPECT_EQ(SecureFlagsFromVerifyResult(X509_V_ERR_CERT_REVOKED), kSecureFlagCertRevoked);
  EXPECT_EQ(SecureFlagsFromVerifyResult(X509_V_ERR_CERT_SIGNATURE_FAILURE), kSecureFlagInvalidCert);
}

// The service passes no bypass list of its own (the resolver library applies
// the configured one): only "<local>" is ever in force.
TEST(HttpRequest, SetProxySplitsCredentialsAndBypassesLocalServers) {
  auto session = HttpSession::OpenSession("test");
  ASSERT_TRUE(session);
  const struct {
    const char *proxy, *url, *user, *password;
  } cases[] = {
      {"proxy.corp:3128", "http://proxy.corp:3128", "", ""},
      {"http://alice:s%40cret@proxy.corp:8080", "http://proxy.corp:8080", "alice", "s@cret"},
      {"https://bob@proxy.corp", "https://proxy.corp", "bob", ""},
      {"socks5://10.0.0.1:1080", "socks5://10.0.0.1:1080", "", ""},
      {"http://user:pw@:3128", "", "", ""},  // no host: no proxy, no credentials
      {"http://[::1", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto request = HttpRequest::Create(*session);
    request->SetProxy(c.proxy, "");
    EXPECT_EQ(request->proxy(), c.url);
    EXPECT_EQ(request->proxy_user(), c.user);
    EXPECT_EQ(request->proxy_password(), c.password);
    EXPECT_EQ(request->proxy_bypass(), "<local>");
  }
  const struct {
    const char* host;
    bool bypassed;
  } hosts[] = {
      {"intranet", true}, {"settings.corp", false}, {"127.1", true}, {"[::1]", true}, {"::ffff:127.0.0.2", true},
      {"10.1.2.3", false}, {"fd00::1", false},  // an address, not a dot-less name
  };
  for (const auto& h : hosts) EXPECT_EQ(HttpRequest::BypassesProxy(h.host, "<local>"), h.bypassed) << h.host;
}

TEST(HttpRequest, HeaderLinesSplitAtTheFirstColonAndOnlyTheLastResponseCounts) {
  const struct {
    const char *line, *name, *value;  // null name: refused
  } cases[] = {
      {"ETag: \"abc:1\"", "ETag", "\"abc:1\""}, {"X-A:value", "X-A", "value"}, {"X-A:   spaced ", "X-A", "spaced "},
      {"HTTP/1.1 200 OK", nullptr, ""}, {": value", nullptr, ""}, {"X-Empty:", nullptr, ""},
      {"X-Blank:   ", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string name, value;
    ASSERT_EQ(HttpRequest::SplitHeader(c.line, name, value), c.name != nullptr);
    if (c.name) {
      EXPECT_EQ(name + "|" + value, std::string(c.name) + "|" + c.value);
    }
  }
  std::vector<std::string> lines;
  for (const char* raw : {"HTTP/1.1 200 Connection established\r\n", "\r\n", "HTTP/1.1 100 Continue\r\n", "\r\n",
                          "HTTP/1.1 200 OK\r\n", "content-length: 12\r\n", "Content-Length: 99\n", "\r\n"}) {
    HttpRequest::AddHeaderLine(lines, raw);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"HTTP/1.1 200 OK", "content-length: 12", "Content-Length: 99"}));
  EXPECT_TRUE(HttpRequest::IsBodyText({'\t', '\r', '\n', 0x1F, 'a', 0xC3, 0xA9, 0xF5}));
  for (const uint8_t bad : {0x00, 0x08, 0x1E, 0xF6, 0xFF}) EXPECT_FALSE(HttpRequest::IsBodyText({'a', bad})) << bad;
}

TEST(HttpRequest, TransactionIdsAreWellFormedUniqueAndMadeOnceAndHeadersCannotForgeOthers) {
  auto session = HttpSession::OpenSession("test");
  ASSERT_TRUE(session);
  const std::regex format("0000-[0-9a-f]{16}");
  std::unordered_set<std::string> seen;
  for (int i = 0; i < 100000; ++i) {
    auto request = HttpRequest::Create(*session);
    ASSERT_TRUE(request->AddTransactionId());
    const std::string id = request->GetTransactionId();
    ASSERT_TRUE(std::regex_match(id, format)) << id;
    ASSERT_TRUE(seen.insert(id).second) << "repeated: " << id;
    if (i == 0) {
      EXPECT_FALSE(request->AddTransactionId());
      EXPECT_EQ(request->GetTransactionId(), id);
    }
  }
  auto request = HttpRequest::Create(*session);
  EXPECT_TRUE(request->AddHeader("If-Match", "\"v1\""));
  EXPECT_TRUE(request->AddHeader("X-Empty", ""));
  for (auto [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"", "x"}, {"A B", "x"}, {"A:B", "x"}, {"A\r\nB", "x"}, {"X", "v\r\nInjected: 1"}, {"X", "v\n"}}) {
    EXPECT_FALSE(request->AddHeader(name, value)) << name;
  }
}

TEST(HttpRequest, ResendRulesOfTheSendStep) {
  const struct {
    uint32_t error, flags, sends;
    bool resend;
  } cases[] = {
      // Failed handshakes, an untrusted certificate and a refused pin: integration/http_transport_test.
      {kResendRequest, 0, 4, true}, {kResendRequest, 0, 5, false}, {kCannotConnect, 0, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpRequest::ShouldResend(c.error, c.flags, c.sends), c.resend)
        << c.error << " flags " << c.flags << " after " << c.sends;
  }
}

TEST(HttpRequest, ARequestThatNeverRanIsCancelledAndOneThatCannotStartCompletesInStart) {
  auto session = HttpSession::OpenSession("test");
  auto idle = HttpRequest::Create(*session);
  EXPECT_EQ(idle->GetResult(), HttpResult::Cancelled);
  EXPECT_EQ(idle->GetError(), kOperationCancelled);

  int calls = 0;
  auto bad = HttpRequest::Create(*session);  // no host
  bad->AddTransactionId();
  bad->Start([&](HttpRequest&) { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(bad->GetResult(), HttpResult::Failed);
  EXPECT_EQ(bad->GetErrorText(), "curl_url_set failed: 12005 - txid: " + bad->GetTransactionId());

  session->CloseSession();
  auto late = HttpRequest::Create(*session);
  late->SetServer("127.0.0.1", 1, false);
  late->Start([&](HttpRequest&) { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(late->GetError(), kShutdown);
  EXPECT_EQ(late->GetResult(), HttpResult::Cancelled);
}

}  // namespace
