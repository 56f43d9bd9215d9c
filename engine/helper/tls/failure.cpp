/*
 * Turns the way a request ended into a failure kind and one display text. A finished transfer goes
 * through a single switch on curl's code, refined by the flags and the certificate result that
 * come with it; failures outside a transfer have small builders of their own. Texts about sending
 * share one prefix with the shown URL, while redirect and builder errors open differently. No
 * state is kept, so calls may come in any order.
 */
#include "engine/helper/tls/failure.h"

#include <fmt/format.h>
#include <openssl/x509_vfy.h>

namespace engine::helper::tls {

namespace {

std::string sending(std::string_view shown_url, std::string_view what) {
  return fmt::format("error sending request for url ({}): {}", shown_url, what);
}

// These results mean that no known issuer vouches for the chain. Other faults, such as an expired
// certificate, stay out and become a plain Certificate failure.
bool is_unknown_issuer(long v) {
  return v == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || v == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
         v == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || v == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
         v == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
}

}  // namespace

TransportFailure transfer_failure(std::string_view shown_url, const TransferEnd& end) {
  std::string_view detail = end.detail.empty() ? std::string_view(curl_easy_strerror(end.code)) : end.detail;
  auto text = [&](std::string_view what) { return sending(shown_url, what); };
  // Decided before the switch, because the code alone does not tell which callback aborted;
  // without the flag the abort falls to the default case as Other.
  if (end.code == CURLE_ABORTED_BY_CALLBACK && end.resend_refused)
    return {FailureKind::ConnectionClosed, text("connection closed before message completed: the reused connection was closed")};
  switch (end.code) {
    case CURLE_OPERATION_TIMEDOUT:
      return timed_out(shown_url);
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      // curl reports a write error for whatever reason the callback stopped, so that code needs
      // the flag; the file size code means the cap by itself, since curl can refuse an announced
      // length before any body arrives.
      if (end.too_large || end.code == CURLE_FILESIZE_EXCEEDED)
        return {FailureKind::BodyTooLarge, text(fmt::format("response body larger than {} bytes", end.cap))};
      if (end.callback_failed) return {FailureKind::Other, text("out of memory reading the response")};
      return {FailureKind::Other, text(detail)};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return {FailureKind::Connect, text(fmt::format("error trying to connect: {}", detail))};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: {
      long v = end.verify_result;
      // The issuer is looked at before curl's code, so a self-signed peer gives UnknownIssuer even
      // when curl only reports a failed handshake.
      if (is_unknown_issuer(v)) return {FailureKind::UnknownIssuer, text(fmt::format("invalid peer certificate: UnknownIssuer ({})", detail))};
      // A name mismatch can arrive with X509_V_OK, so curl's verification code is enough here; the
      // other codes need a bad result, or they count as a failed connect.
      if (end.code == CURLE_PEER_FAILED_VERIFICATION || v != X509_V_OK)
        return {FailureKind::Certificate, text(fmt::format("invalid peer certificate: {}", detail))};
      return {FailureKind::Connect, text(fmt::format("error trying to connect: {}", detail))};
    }
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return {FailureKind::ConnectionClosed, text(fmt::format("connection closed before message completed: {}", detail))};
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return {FailureKind::InvalidRequest, text(detail)};
    default:
      return {FailureKind::Other, text(detail)};
  }
}

TransportFailure timed_out(std::string_view shown_url) { return {FailureKind::Timeout, sending(shown_url, "operation timed out")}; }

TransportFailure dns_failure(std::string_view shown_url, std::string_view why) {
  return {FailureKind::Connect, sending(shown_url, fmt::format("error trying to connect: dns error: {}", why))};
}

TransportFailure builder_error(std::string_view why) { return {FailureKind::InvalidRequest, fmt::format("builder error: {}", why)}; }

TransportFailure unsupported_scheme(std::string_view shown_url) {
  return {FailureKind::InvalidRequest, sending(shown_url, "unsupported scheme")};
}

TransportFailure too_many_redirects(std::string_view shown_url) {
  return {FailureKind::Redirect, fmt::format("error following redirect for url ({}): too many redirects", shown_url)};
}

TransportFailure unusable_location(std::string_view shown_url) {
  return {FailureKind::Redirect, fmt::format("error following redirect for url ({}): unusable location", shown_url)};
}

}  // namespace engine::helper::tls
