// Why a request ended without an answer, as the failure's kind and display text. Every text names
// the URL only as `HopUrl::without_query` shows it.
#pragma once

#include <cstddef>
#include <string_view>

#include <curl/curl.h>

#include "engine/helper/tls/message.h"

namespace engine::helper::tls {

// How one transfer ended, as far as the failure text needs it.
struct TransferEnd {
  CURLcode code = CURLE_OK;
  long verify_result = 0;          // OpenSSL's verification result of the connection (X509_V_*)
  std::string_view detail;         // curl's error buffer; empty: curl's text for `code`
  bool too_large = false;          // the body callback refused a body over `cap`
  bool callback_failed = false;    // a callback of ours could not do its part (out of memory)
  bool resend_refused = false;     // the reused connection died and curl's own resend was refused
  std::size_t cap = 0;             // the decoded body cap
};

// A transfer that ended with `end.code` other than CURLE_OK.
TransportFailure transfer_failure(std::string_view shown_url, const TransferEnd& end);

// The request's time limit passed, in a stage before a transfer or in the transfer itself.
TransportFailure timed_out(std::string_view shown_url);
// The resolver found nothing (`why`: its error text, or "no address").
TransportFailure dns_failure(std::string_view shown_url, std::string_view why);
// The request's URL did not parse (`why`: the parser's text).
TransportFailure builder_error(std::string_view why);
TransportFailure unsupported_scheme(std::string_view shown_url);
TransportFailure too_many_redirects(std::string_view shown_url);
TransportFailure unusable_location(std::string_view shown_url);

}  // namespace engine::helper::tls
