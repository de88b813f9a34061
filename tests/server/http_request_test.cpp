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
  } cases[] = {
      {CURLE_OK, kNone},
      {CURLE_OPERATION_TIMEDOUT, kTimeout},
      {CURLE_ABORTED_BY_CALLBACK, kOperationCancelled},
      {CURLE_COULDNT_RESOLVE_HOST, kNameNotResolved},
      {CURLE_COULDNT_RESOLVE_PROXY, kNameNotResolved},
      {CURLE_COULDNT_CONNECT, kCannotConnect},
      {CURLE_PROXY, kCannotConnect},
      {CURLE_SEND_ERROR, kResendRequest},
      {CURLE_RECV_ERROR, kConnectionError},
      {CURLE_GOT_NOTHING, kConnectionError},
      {CURLE_PARTIAL_FILE, kConnectionError},
      {CURLE_HTTP2_STREAM, kConnectionError},
      {CURLE_UNSUPPORTED_PROTOCOL, kInvalidServerResponse},  // "HTTP/0.9": garbage
      {CURLE_WEIRD_SERVER_REPLY, kInvalidServerResponse},
      {CURLE_URL_MALFORMAT, kInvalidUrl},
      {CURLE_TOO_MANY_REDIRECTS, kRedirectFailed},
      {CURLE_AUTH_ERROR, kLoginFailure},
      {CURLE_SSL_CONNECT_ERROR, kSecureFailure},
      {CURLE_PEER_FAILED_VERIFICATION, kSecureFailure},
      {CURLE_SSL_CACERT_BADFILE, kSecureFailure},
      {CURLE_SSL_CERTPROBLEM, kSecureFailure},
      {CURLE_OUT_OF_MEMORY, kNotEnoughMemory},
      {CURLE_FILESIZE_EXCEEDED, kNotEnoughMemory},
      {CURLE_NOT_BUILT_IN, kNotSupported},
      {CURLE_UNKNOWN_OPTION, kNotSupported},
      {CURLE_WRITE_ERROR, kInternalError},
      {CURLE_FAILED_INIT, kInternalError},
      {9999, kInternalError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(FromCurlCode(c.code), c.error);
  }
  EXPECT_EQ(SecureFlagsFromVerifyResult(X509_V_OK), kSecureFlagCertCnInvalid);  // libcurl's name check
  EXPECT_EQ(SecureFlagsFromVerifyResult(X509_V_ERR_CERT_HAS_EXPIRED), kSecureFlagCertDateInvalid);
  EXPECT_EQ(SecureFlagsFromVerifyResult(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT), kSecureFlagInvalidCa);
  EXPECT_EQ(SecureFlagsFromVerifyResult(X509_V_ERR_CERT_REVOKED), kSecureFlagCertRevoked);
  EXPECT_EQ(SecureFlagsFromVerifyResult(X509_V_ERR_CERT_SIGNATURE_FAILURE), kSecureFlagInvalidCert);
}

TEST(HttpRequest, SetProxySplitsCredentialsAndCompletesTheBypassList) {
  auto session = HttpSession::OpenSession("test");
  ASSERT_TRUE(session);
  const struct {
    const char* proxy;
    const char* bypass;
    const char* url;
    const char* user;
    const char* password;
    const char* list;
  } cases[] = {
      {"proxy.corp:3128", "", "http://proxy.corp:3128", "", "", "<local>"},
      {"http://alice:s%40cret@proxy.corp:8080", "*.corp", "http://proxy.corp:8080", "alice", "s@cret", "*.corp;<local>"},
      {"https://bob@proxy.corp", "a;<local>;b", "https://proxy.corp", "bob", "", "a;<local>;b"},
      {"socks5://10.0.0.1:1080", "", "socks5://10.0.0.1:1080", "", "", "<local>"},
      {"", "x", "", "", "", "x;<local>"},
      {"http://user:pw@:3128", "", "", "", "", "<local>"},  // no host: no proxy, no credentials
      {"http://[::1", "", "", "", "", "<local>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto request = HttpRequest::Create(*session);
    request->SetProxy(c.proxy, c.bypass);
    EXPECT_EQ(request->proxy(), c.url);
    EXPECT_EQ(request->proxy_user(), c.user);
    EXPECT_EQ(request->proxy_password(), c.password);
    EXPECT_EQ(request->proxy_bypass(), c.list);
  }
}

TEST(HttpRequest, BypassListMatchesLocalNamesLoopbackAndPatterns) {
  const struct {
    const char* host;
    const char* bypass;
    bool bypassed;
  } cases[] = {
      {"intranet", "<local>", true},
      {"settings.corp", "<local>", false},
      {"127.0.0.1", "<local>", true},
      {"127.1", "<local>", true},
      {"[::1]", "<local>", true},
      {"::ffff:127.0.0.2", "<local>", true},
      {"0.0.0.0", "<local>", false},
      {"10.1.2.3", "<local>", false},
      {"fd00::1", "<local>", false},  // an address, not a dot-less name
      {"api.Corp.example", "*.corp.example", true},
      {"corp.example", "*.corp.example", false},
      {"10.1.2.3", "x.y 10.* ; z", true},
      {"settings.corp", "settings.corp,other", true},
      {"settings.corp", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.bypass);
    EXPECT_EQ(HttpRequest::BypassesProxy(c.host, c.bypass), c.bypassed);
  }
}

TEST(HttpRequest, HeaderLinesSplitAtTheFirstColon) {
  const struct {
    const char* line;
    bool ok;
    const char* name;
    const char* value;
  } cases[] = {
      {"ETag: \"abc:1\"", true, "ETag", "\"abc:1\""},
      {"X-A:value", true, "X-A", "value"},
      {"X-A:   spaced ", true, "X-A", "spaced "},
      {"HTTP/1.1 200 OK", false, "", ""},
      {": value", false, "", ""},
      {"X-Empty:", false, "", ""},
      {"X-Blank:   ", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string name, value;
    EXPECT_EQ(HttpRequest::SplitHeader(c.line, name, value), c.ok);
    if (c.ok) {
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(HttpRequest, TransactionIdsAreWellFormedUniqueAndMadeOnce) {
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
}

TEST(HttpRequest, HeadersThatWouldForgeOthersAreRefused) {
  auto session = HttpSession::OpenSession("test");
  auto request = HttpRequest::Create(*session);
  EXPECT_TRUE(request->AddHeader("If-Match", "\"v1\""));
  EXPECT_TRUE(request->AddHeader("X-Empty", ""));
  for (auto [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"", "x"}, {"A B", "x"}, {"A:B", "x"}, {"A\r\nB", "x"}, {"X", "v\r\nInjected: 1"}, {"X", "v\n"}}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(request->AddHeader(name, value));
  }
}

TEST(HttpRequest, ResendRulesOfTheSendStep) {
  const struct {
    uint32_t error, flags, sends;
    bool resend;
  } cases[] = {
      {kResendRequest, 0, 1, true},
      {kResendRequest, 0, 4, true},
      {kResendRequest, 0, 5, false},
      {kSecureFailure, kSecureFlagChannelError, 2, true},
      {kSecureFailure, kSecureFlagChannelError, 3, false},
      {kSecureFailure, kSecureFlagInvalidCa, 1, false},
      {kSecureFailure, 0, 1, false},  // the pin refused the server
      {kCannotConnect, 0, 1, false},
      {kTimeout, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.error << " flags " << c.flags << " after " << c.sends);
    EXPECT_EQ(HttpRequest::ShouldResend(c.error, c.flags, c.sends), c.resend);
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
