// One HTTP request and its response, run asynchronously on an HttpSession.
//
//   auto request = HttpRequest::Create(session);
//   request->SetServer("settings.example.net", 443, true);
//   request->SetPath("/velder/client-api/v3/clients/me/products/any/settings");
//   request->AddHeader("Authorization", "Bearer " + token);
//   request->AddTransactionId();
//   platform::ManualResetEvent done;
//   request->Start([&done](HttpRequest&) { done.Set(); });
//   if (platform::WaitForAny({&stop_event, &done}, std::chrono::milliseconds(-1)) == 0) {
//     request->Cancel();
//     done.Wait();
//   }
//   request->WaitForCompletion();  // before `done` goes away
//   if (request->GetResult() == HttpResult::Ok) { ... request->GetStatus() ... }
//   else HV_LOG_ERROR("Failed: {}", request->GetErrorText());
//
// Lifecycle: created, configured (every setter before Start), started once,
// finished (the completion runs exactly once), read, destroyed. Resends happen
// inside one Start (a connection lost while sending, a failed TLS handshake, a
// proxy asking for credentials); the transaction id stays the same.
//
// Errors: the first failure wins. It is kept as an error number
// (server/http_error.h) and the name of the step that failed ("AsyncSendRequest",
// "AsyncReceiveResponse", "AsyncReadData", "CertVerifierCallback", ...), and
// GetResult classifies it. Nothing throws.
//
// Pinning: with a certificate verifier set, a secure request accepts the server
// exactly when the verifier accepts its leaf certificate. The check runs inside
// the TLS handshake, so a refused server never receives a byte of the request
// (its Authorization header above all). Such a request never reuses a
// connection or a TLS session: each one shakes hands and is checked anew.
// Without a verifier the server is verified against the system's trust store
// and the CA file given with SetCaFile, host name included. TLS 1.2 or later.
//
// Threads: the setters, Start, the getters and the destructor belong to the
// owner's thread; Cancel may be called from any thread at any time. The
// completion runs on the session's driver thread, or on the caller's thread
// inside Start when the request cannot be started; it must not destroy the
// request. The destructor cancels a running request and waits until its
// completion has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"
#include "server/http_error.h"

class HttpSession;

// The verb of a request.
enum class HttpMethod : uint32_t {
  Head = 0,  // no body is sent and none is read
  Get = 1,   // also for any value outside 0 ... 5
  Put = 2,   // sends the body
  Post = 3,  // sends the body
  Patch = 4, // sends the body
  Delete = 5,
};

// The classification of a finished request.
enum class HttpResult : uint32_t {
  Ok = 0,             // no error and status 200 ... 399
  Cancelled = 1,      // 12017 (cancelled, or never started) or 12012 (session closed)
  HttpError = 2,      // no error and a status outside 200 ... 399 (including 0)
  Failed = 3,         // any other error
  TimedOut = 4,       // 12002
  SecureFailure = 5,  // 12175
};

// "Ok", "Cancelled", ... for log lines.
const char* HttpResultName(HttpResult result);

class HttpRequest {
 public:
  // Answers whether the server's leaf certificate (DER bytes) is acceptable.
  // Runs on the session's driver thread during the handshake.
  using CertVerifier = std::function<bool(const uint8_t* der, size_t size)>;
  // Called once when the request has finished.
  using Completion = std::function<void(HttpRequest& request)>;

  static constexpr uint32_t kDefaultTimeoutMs = 60000;
  static constexpr uint32_t kDefaultMaxResponseSize = 102400;
  static constexpr uint16_t kDefaultPort = 443;
  static constexpr char kTransactionHeader[] = "X-Transaction";
  static constexpr char kLocalBypass[] = "<local>";
  // Sends of one Start: a connection lost while sending, a failed handshake.
  static constexpr uint32_t kMaxResendSends = 5;
  static constexpr uint32_t kMaxSecureSends = 3;

  // Proxy authentication schemes, strongest first when chosen.
  static constexpr uint32_t kAuthBasic = 1;
  static constexpr uint32_t kAuthNtlm = 2;
  static constexpr uint32_t kAuthDigest = 8;
  static constexpr uint32_t kAuthNegotiate = 16;

  // A request with the defaults: GET, HTTPS, port 443, time-outs of 60 s,
  // bodies up to 100 KiB, no proxy. The session must outlive the request.
  static std::unique_ptr<HttpRequest> Create(HttpSession& session);
  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // --- Configuration (before Start) ---
  void SetServer(std::string host, uint16_t port, bool secure);
  // The path with its query, beginning with "/".
  void SetPath(std::string path);
  void SetMethod(HttpMethod method);
  // Sent for PUT, POST and PATCH only.
  void SetBody(std::string body);
  // The largest response body accepted, in bytes; one byte more fails the
  // request with 8 for "AsyncReadData" and drops the body.
  void SetMaxResponseSize(uint32_t bytes);
  // Connect, send and receive time-outs in milliseconds. Send and receive
  // limit the time without progress; 0 means no limit.
  void SetTimeouts(uint32_t connect_ms, uint32_t send_ms, uint32_t receive_ms);
  // Pins the server (see above); an empty function removes the pin.
  void SetCertVerifier(CertVerifier verifier);
  // A PEM file of CAs trusted besides the system's for unpinned requests.
  void SetCaFile(std::string path);
  // Appends "name: value". Refused (false, nothing added) when the name is
  // empty or holds ":", a space or a control character, or the value holds
  // CR, LF or NUL: such text would forge further headers.
  bool AddHeader(std::string_view name, std::string_view value);
  // Adds the header "X-Transaction" with a new id "0000-%08x%08x" from the
  // system's secure random generator. False when the request already has one
  // or no random number could be drawn.
  bool AddTransactionId();
  // The proxy to use: "host:port" or a URL ("http://" is put in front when
  // there is no "://"), credentials in it ("http://user:password@host:port")
  // are split out and sent only when the proxy asks for them (407). An empty
  // or unparsable text means no proxy. `bypass`: host patterns separated by
  // ";" or spaces ("*" matches any run of characters); "<local>" (always
  // added) matches host names without a dot and loopback addresses.
  void SetProxy(std::string_view proxy, std::string_view bypass);

  // --- Running ---
  // Starts the request; `completion` is called once when it has finished,
  // also when it cannot start (then from inside Start). Start while the
  // request runs changes nothing and calls its own completion at once; after
  // the completion, Start runs the request anew.
  void Start(Completion completion);
  // Ends a running request as cancelled (12017, "AsyncGeneric"); the
  // completion follows on the driver thread. Does nothing when the request is
  // not running.
  void Cancel();

  // Returns once the completion has run and returned (at once when the request
  // is not running). A caller whose completion sets an event of its own waits
  // here before that event goes away: the completion may still be inside Set
  // when the event's waiter wakes.
  void WaitForCompletion();

  // --- Results (after the completion) ---
  HttpResult GetResult() const;
  uint32_t GetStatus() const;
  uint32_t GetError() const;
  std::string GetErrorFunction() const;
  uint32_t GetSecureFailureFlags() const;
  // "<step> failed: <error>", "<step> SSL fail: 12175 [0x<flags>]" or
  // "HTTP <status>", followed by " - txid: <id>" when there is a transaction
  // id; at most 1023 characters.
  std::string GetErrorText() const;
  // The body as text: true and a copy when every byte is a tab, CR, LF or in
  // 0x1F ... 0xF5 (also for an empty body); false and an empty text otherwise.
  bool GetBodyText(std::string& text) const;
  const std::vector<uint8_t>& GetBody() const;
  std::string GetTransactionId() const;
  // The raw lines of the final response's header, status line first, without
  // line ends.
  std::vector<std::string> GetHeaders() const;
  // The first header named exactly `name` (case-sensitive); empty when none.
  std::string GetHeader(std::string_view name) const;
  // Content-Length of the response; -1 when absent.
  int64_t GetContentLength() const;
  // Sends made by the last Start (resends included).
  uint32_t GetSendCount() const;

  // What SetProxy stored (for diagnostics and tests).
  std::string proxy() const;
  std::string proxy_user() const;
  std::string proxy_password() const;
  std::string proxy_bypass() const;
  // The proxy authentication scheme chosen after a 407; 0 when none.
  uint32_t auth_scheme() const;

  // Splits a raw header line into name and value at the first ":", skipping
  // spaces after it. False for a line without ":" or with an empty name or
  // value (the status line among them).
  static bool SplitHeader(std::string_view line, std::string& name, std::string& value);
  // Adds one raw header line as libcurl hands it over (line end included) to
  // `lines`; a status line ("HTTP/...") first drops the lines of an earlier
  // response. True for a status line.
  static bool AddHeaderLine(std::vector<std::string>& lines, std::string_view raw);
  // The value of the first Content-Length among `lines` (any case); -1 when
  // there is none or it is no non-negative number.
  static int64_t ParseContentLength(const std::vector<std::string>& lines);
  // Whether GetBodyText accepts `body` (see there).
  static bool IsBodyText(const std::vector<uint8_t>& body);
  // True when `host` matches the bypass list `bypass` (see SetProxy).
  static bool BypassesProxy(std::string_view host, std::string_view bypass);
  // Whether a failure of the send step is sent again: 12032 while fewer than
  // kMaxResendSends sends were made, 12175 of a failed handshake
  // (kSecureFlagChannelError) while fewer than kMaxSecureSends.
  static bool ShouldResend(uint32_t error, uint32_t secure_flags, uint32_t send_count);

 private:
  friend class HttpSession;
  friend struct HttpRequestCallbacks;
  struct Transfer;

  explicit HttpRequest(HttpSession& session);

  // Records `error` for `function` unless an error is already recorded.
  void RecordError(uint32_t error, const char* function, uint32_t secure_flags = 0) REQUIRES(mutex_);
  void ResetResponse() REQUIRES(mutex_);
  bool PrepareTransfer() REQUIRES(mutex_);
  // Driver thread: a transfer ended with `curl_code`; resend or finish.
  // Returns true when the request was sent again.
  bool OnTransferDone(int curl_code) EXCLUDES(mutex_);
  // Driver thread: ends the request with `error` (cancel, shutdown, time-out).
  void Abort(uint32_t error, const char* function) EXCLUDES(mutex_);
  // The completion, leaving none behind.
  Completion TakeCompletionLocked() REQUIRES(mutex_);
  // Driver thread: runs the completion, then lets the destructor go on.
  void Complete() EXCLUDES(mutex_);
  // Driver thread: the time-out that applies now, or 0 for none, and whether
  // it has passed.
  bool IdleTimedOut(int64_t now_ms, int64_t& deadline_ms) EXCLUDES(mutex_);
  // The libcurl easy handle (CURL*).
  void* curl_handle() const;

  HttpSession& session_;

  // Serialises the owner's thread, the driver thread and Cancel on this
  // request. Guards every field below except the response body, which only
  // the driver thread writes while the request runs and only the owner reads
  // after the completion.
  mutable platform::Mutex mutex_;
  platform::CondVar finished_cv_;  // signalled when running_ turns false

  HttpMethod method_ GUARDED_BY(mutex_) = HttpMethod::Get;
  bool secure_ GUARDED_BY(mutex_) = true;
  std::string host_ GUARDED_BY(mutex_);
  uint16_t port_ GUARDED_BY(mutex_) = kDefaultPort;
  std::string path_ GUARDED_BY(mutex_);
  std::string proxy_ GUARDED_BY(mutex_);
  std::string proxy_user_ GUARDED_BY(mutex_);
  std::string proxy_password_ GUARDED_BY(mutex_);
  std::string proxy_bypass_ GUARDED_BY(mutex_) = kLocalBypass;
  uint32_t auth_scheme_ GUARDED_BY(mutex_) = 0;
  uint32_t connect_timeout_ms_ GUARDED_BY(mutex_) = kDefaultTimeoutMs;
  uint32_t send_timeout_ms_ GUARDED_BY(mutex_) = kDefaultTimeoutMs;
  uint32_t receive_timeout_ms_ GUARDED_BY(mutex_) = kDefaultTimeoutMs;
  std::string body_ GUARDED_BY(mutex_);
  std::vector<std::string> headers_ GUARDED_BY(mutex_);  // "name: value"
  uint32_t max_response_size_ GUARDED_BY(mutex_) = kDefaultMaxResponseSize;
  std::string transaction_id_ GUARDED_BY(mutex_);
  std::string ca_file_ GUARDED_BY(mutex_);
  std::shared_ptr<const CertVerifier> cert_verifier_ GUARDED_BY(mutex_);

  uint32_t error_ GUARDED_BY(mutex_) = http_error::kOperationCancelled;
  std::string error_function_ GUARDED_BY(mutex_);
  uint32_t status_ GUARDED_BY(mutex_) = 0;
  uint32_t secure_failure_flags_ GUARDED_BY(mutex_) = 0;
  int64_t content_length_ GUARDED_BY(mutex_) = -1;
  std::vector<std::string> response_headers_ GUARDED_BY(mutex_);
  uint32_t send_count_ GUARDED_BY(mutex_) = 0;
  bool headers_available_ GUARDED_BY(mutex_) = false;

  Completion completion_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;  // started and its completion has not yet returned
  std::atomic<bool> cancel_requested_{false};

  std::vector<uint8_t> response_body_;  // see mutex_
  std::unique_ptr<Transfer> transfer_;  // the libcurl handle and its callbacks' state
};
