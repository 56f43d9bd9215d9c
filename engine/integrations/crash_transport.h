// Where crash reports go and how they get there.
//
// The endpoint setting names the collector: "https://<public key>@<host>[:port]/<project id>",
// the key 32 lower-case hexadecimal digits, the project id a number. Plain "http" is accepted only
// for a loopback host (local collectors in tests), so reports never cross a network unencrypted.
//
// A report travels as an envelope: one POST of newline-separated JSON (the envelope header, the
// item header, the event) to the collector's report URL, carrying the public key in a header.
// The client hands envelopes to a `CrashTransport` on its own transport thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/integrations/crash_event.h"

namespace engine::integrations {

struct CrashEndpoint {
  std::string scheme;      // "https" ("http" for loopback hosts only)
  std::string public_key;  // 32 lower-case hexadecimal digits
  std::string host;        // as written, brackets of an IPv6 literal included
  std::uint16_t port = 0;  // 0: the scheme's default
  std::string path;        // path before the project id, "" or "/prefix"
  std::string project_id;  // digits

  // scheme://host[:port]path/api/<project>/reports
  std::string report_url() const;
};

// Reads the endpoint setting; the error says what is wrong without repeating the key.
std::expected<CrashEndpoint, std::string> parse_crash_endpoint(std::string_view text);

struct CrashEnvelope {
  std::string event_id;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The envelope of `event` for `endpoint`, stamped with `sent_at`.
CrashEnvelope make_crash_envelope(const CrashEndpoint& endpoint, const CrashEvent& event, WallTime sent_at);

// Sends envelopes. Called from the client's transport thread only, one envelope at a time.
// A failure is the transport's affair: the report is dropped, the engine is not told.
class CrashTransport {
 public:
  virtual ~CrashTransport() = default;
  virtual void send(const CrashEnvelope& envelope) = 0;
};

// Makes the transport of a client (the engine's HTTP stack backs it: its own resolver, the system
// proxies, the operating system's certificate check).
class CrashTransportFactory {
 public:
  virtual ~CrashTransportFactory() = default;
  virtual std::unique_ptr<CrashTransport> make_transport(const CrashEndpoint& endpoint) = 0;
};

}  // namespace engine::integrations
