/*
 * Checks the mapping from ended requests to failure kinds and exact texts, without any network.
 * Two tables drive it: the first feeds hand-made transfer ends through the mapping function, the
 * second collects the results of the builders that need no transfer, beside one timed-out transfer
 * for comparison. Each loop then compares kind and text row by row. Since the texts are compared
 * whole, a change of wording in the mapping has to be made here too.
 */
#include "engine/helper/tls/failure.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

namespace engine::helper::tls {
namespace {

// Appears literally in the expected texts below, so both have to change together.
constexpr std::string_view shown = "https://api.example.test/v1/q";

// How a transfer ended -> the failure's kind and text.
TEST(FailureMappingTest, TransferEndsMapToKindAndText) {
  using enum FailureKind;
  // One row: the transfer's end as input, then the kind and the full text it must give.
  struct Case {
    // Holds views for its detail; the rows use string literals, which outlive the table.
    // Designated initializers must follow the declaration order of the fields, and a field left
    // out keeps its default, such as X509_V_OK for the verification result.
    TransferEnd end;
    FailureKind kind;
    std::string text;
  };
  // The opening that every transfer failure shares, whatever its kind; rows add only what follows
  // it.
  const std::string prefix = "error sending request for url (https://api.example.test/v1/q): ";
  // Rows with the same code differ in one flag or result, to pin down which input decides. A
  // handshake error, for example, gives UnknownIssuer with a self-signed result, Certificate with
  // a host name mismatch and Connect with X509_V_OK. The time-out row carries a detail that must
  // not show up in its text. curl's own redirect limit code maps to Other, as Redirect comes only
  // from the builders. The last row asks curl for its wording, so it holds whichever libcurl is
  // linked.
  const std::vector<Case> cases = {
      {{.code = CURLE_OPERATION_TIMEDOUT, .detail = "Operation timed out after 500 ms"}, Timeout, prefix + "operation timed out"},
      // The body cap: by our callback, or by curl from a declared length.
      {{.code = CURLE_WRITE_ERROR, .too_large = true, .cap = 1024}, BodyTooLarge, prefix + "response body larger than 1024 bytes"},
      {{.code = CURLE_FILESIZE_EXCEEDED, .cap = 64}, BodyTooLarge, prefix + "response body larger than 64 bytes"},
      {{.code = CURLE_WRITE_ERROR, .callback_failed = true}, Other, prefix + "out of memory reading the response"},
      {{.code = CURLE_WRITE_ERROR, .detail = "write failed"}, Other, prefix + "write failed"},
      {{.code = CURLE_COULDNT_CONNECT, .detail = "Failed to connect to 127.0.0.1 port 9"}, Connect,
       prefix + "error trying to connect: Failed to connect to 127.0.0.1 port 9"},
      {{.code = CURLE_COULDNT_RESOLVE_HOST, .detail = "no such host"}, Connect, prefix + "error trying to connect: no such host"},
      {{.code = CURLE_COULDNT_RESOLVE_PROXY, .detail = "no proxy"}, Connect, prefix + "error trying to connect: no proxy"},
      // Certificates: an unknown issuer apart from every other certificate fault.
      {{.code = CURLE_PEER_FAILED_VERIFICATION, .verify_result = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, .detail = "d"},
       UnknownIssuer, prefix + "invalid peer certificate: UnknownIssuer (d)"},
      {{.code = CURLE_SSL_CONNECT_ERROR, .verify_result = X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, .detail = "d"}, UnknownIssuer,
       prefix + "invalid peer certificate: UnknownIssuer (d)"},
      {{.code = CURLE_PEER_FAILED_VERIFICATION, .verify_result = X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, .detail = "d"},
       UnknownIssuer, prefix + "invalid peer certificate: UnknownIssuer (d)"},
      {{.code = CURLE_PEER_FAILED_VERIFICATION, .verify_result = X509_V_ERR_CERT_HAS_EXPIRED, .detail = "d"}, Certificate,
       prefix + "invalid peer certificate: d"},
      {{.code = CURLE_PEER_FAILED_VERIFICATION, .verify_result = X509_V_OK, .detail = "name mismatch"}, Certificate,
       prefix + "invalid peer certificate: name mismatch"},
      {{.code = CURLE_SSL_CONNECT_ERROR, .verify_result = X509_V_ERR_HOSTNAME_MISMATCH, .detail = "d"}, Certificate,
       prefix + "invalid peer certificate: d"},
      {{.code = CURLE_SSL_CONNECT_ERROR, .verify_result = X509_V_OK, .detail = "handshake failure"}, Connect,
       prefix + "error trying to connect: handshake failure"},
      {{.code = CURLE_SSL_CACERT_BADFILE, .detail = "bad file"}, Connect, prefix + "error trying to connect: bad file"},
      // The peer went away.
      {{.code = CURLE_GOT_NOTHING, .detail = "Empty reply from server"}, ConnectionClosed,
       prefix + "connection closed before message completed: Empty reply from server"},
      {{.code = CURLE_RECV_ERROR, .detail = "reset"}, ConnectionClosed, prefix + "connection closed before message completed: reset"},
      {{.code = CURLE_SEND_ERROR, .detail = "broken pipe"}, ConnectionClosed,
       prefix + "connection closed before message completed: broken pipe"},
      {{.code = CURLE_PARTIAL_FILE, .detail = "short"}, ConnectionClosed, prefix + "connection closed before message completed: short"},
      // curl's own resend after a dead reused connection, refused: the connection broke.
      {{.code = CURLE_ABORTED_BY_CALLBACK, .detail = "operation aborted by pre-request callback", .resend_refused = true},
       ConnectionClosed, prefix + "connection closed before message completed: the reused connection was closed"},
      {{.code = CURLE_ABORTED_BY_CALLBACK, .detail = "aborted"}, Other, prefix + "aborted"},
      {{.code = CURLE_UNSUPPORTED_PROTOCOL, .detail = "no such protocol"}, InvalidRequest, prefix + "no such protocol"},
      {{.code = CURLE_URL_MALFORMAT, .detail = "bad"}, InvalidRequest, prefix + "bad"},
      {{.code = CURLE_TOO_MANY_REDIRECTS, .detail = "other"}, Other, prefix + "other"},
      // Without curl's error buffer, curl's own text for the code.
      {{.code = CURLE_GOT_NOTHING}, ConnectionClosed,
       prefix + "connection closed before message completed: " + curl_easy_strerror(CURLE_GOT_NOTHING)},
  };
  for (const Case& c : cases) {
    TransportFailure f = transfer_failure(shown, c.end);
    // Compared as integers so that a mismatch prints readable numbers; the expected text tells
    // which row failed. Expectations rather than assertions let the remaining rows run.
    EXPECT_EQ(static_cast<int>(f.kind), static_cast<int>(c.kind)) << c.text;
    EXPECT_EQ(f.text, c.text);
  }
}

// The failures that do not come from a transfer, and the one time-out text whatever the stage
// that outlived the limit (curl's transfer, the resolver, the peer fetch).
TEST(FailureMappingTest, StageAndRequestFailuresKeepTheirTexts) {
  using enum FailureKind;
  // Unlike the first table, a row holds a finished failure, because the builders take different
  // arguments and cannot share one call in the loop.
  struct Case {
    TransportFailure failure;
    FailureKind kind;
    std::string text;
  };
  // The calls under test run while this table is built. Texts are written out in full, since
  // builder and redirect errors do not start with the sending prefix. The two time-out rows reach
  // the same text by different ways: directly, and through a transfer's code with no detail. The
  // builder error names no URL, as there is none that parsed.
  const std::vector<Case> cases = {
      {timed_out(shown), Timeout, "error sending request for url (https://api.example.test/v1/q): operation timed out"},
      {transfer_failure(shown, {.code = CURLE_OPERATION_TIMEDOUT}), Timeout,
       "error sending request for url (https://api.example.test/v1/q): operation timed out"},
      {dns_failure(shown, "no address"), Connect,
       "error sending request for url (https://api.example.test/v1/q): error trying to connect: dns error: no address"},
      {builder_error("Port number was not a decimal number between 0 and 65535"), InvalidRequest,
       "builder error: Port number was not a decimal number between 0 and 65535"},
      {unsupported_scheme("ftp://files.example.test/a"), InvalidRequest,
       "error sending request for url (ftp://files.example.test/a): unsupported scheme"},
      {too_many_redirects(shown), Redirect, "error following redirect for url (https://api.example.test/v1/q): too many redirects"},
      {unusable_location(shown), Redirect, "error following redirect for url (https://api.example.test/v1/q): unusable location"},
  };
  for (const Case& c : cases) {
    // The kind is checked apart from the text, because several kinds share a prefix and a right
    // text could hide a wrong kind.
    EXPECT_EQ(static_cast<int>(c.failure.kind), static_cast<int>(c.kind)) << c.text;
    EXPECT_EQ(c.failure.text, c.text);
  }
}

}  // namespace
}  // namespace engine::helper::tls
