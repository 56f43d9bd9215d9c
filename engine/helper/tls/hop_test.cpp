/*
 * Checks the pieces that turn a request into a curl transfer and a response head back into a
 * status and headers, without opening a connection. Most tests are tables: each row gives an input
 * and the exact text or value expected, so a failing row shows which rule moved. The plain
 * function that lists one line per header serves as the reference for the list that joins lines
 * into shared nodes. The two are compared as the bytes curl would write, since their node counts
 * differ by design. Some tests set one list several times over, because the storage outlives a
 * single request.
 */
#include "engine/helper/tls/hop_impl.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine::helper::tls {
namespace {

using namespace std::chrono_literals;

// curl reads a limit of zero as no limit at all, so only a missing deadline may give zero. Any
// deadline, even one already spent, has to give at least one millisecond, or the transfer could
// run without end. Rounding goes up: 1200us is more than one millisecond and becomes 2ms, while an
// exact 1ms stays 1ms.
TEST(HopSetupTest, TimeLeftBecomesCurlsLimitRoundedUpToAMillisecond) {
  struct Case {
    std::optional<std::chrono::nanoseconds> left;
    std::chrono::milliseconds limit;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 0ms},
                                         {15s, 15000ms},
                                         {1200us, 2ms},
                                         {1ms, 1ms},
                                         {300us, 1ms},
                                         {1ns, 1ms},
                                         {0ns, 1ms},  // the caller checks for a passed deadline first
                                         {-5ms, 1ms}}) {
    // The count is printed in nanoseconds, with -1 standing for no deadline; no row has that count
    // itself, as the negative one is -5000000.
    EXPECT_EQ(transfer_limit(c.left).count(), c.limit.count()) << (c.left ? c.left->count() : -1);
  }
}

TEST(HopSetupTest, ResolverAddressesBecomeOneResolveEntry) {
  auto url = parse_hop_url("https://api.example.test:8443/v1");
  // The URL is dereferenced in every row below, so a failed parse has to end the test here.
  ASSERT_TRUE(url);
  struct Case {
    std::vector<IpAddressText> addresses;
    const char* entry;
  };
  // Addresses keep their order and are joined by commas. An IPv6 address gets brackets because its
  // colons would otherwise run into those that separate host, port and addresses; one that arrives
  // bracketed keeps its single pair, as the mixed row shows.
  for (const Case& c : std::vector<Case>{
           {{"127.0.0.1"}, "api.example.test:8443:127.0.0.1"},
           {{"10.0.0.1", "10.0.0.2"}, "api.example.test:8443:10.0.0.1,10.0.0.2"},
           {{"::1"}, "api.example.test:8443:[::1]"},
           {{"[2001:db8::1]", "192.0.2.1", "2001:db8::2"}, "api.example.test:8443:[2001:db8::1],192.0.2.1,[2001:db8::2]"},
       }) {
    EXPECT_EQ(resolve_entry(*url, c.addresses), c.entry);
  }
}

TEST(HopSetupTest, BodiesAndHeaderLinesAsCurlTakesThem) {
  struct BodyCase {
    Method method;
    bool has_body;
    bool sends;
  };
  // The method decides first and the body second: GET sends none even when one is given, POST and
  // PUT send one even when it is empty, and only DELETE follows the flag.
  for (const BodyCase& c : std::vector<BodyCase>{{Method::Get, true, false},
                                                 {Method::Get, false, false},
                                                 {Method::Post, false, true},  // an empty body, with its length
                                                 {Method::Post, true, true},
                                                 {Method::Put, false, true},
                                                 {Method::Delete, false, false},
                                                 {Method::Delete, true, true}}) {
    EXPECT_EQ(sends_body(c.method, c.has_body), c.sends) << method_text(c.method) << " body=" << c.has_body;
  }

  struct HeaderCase {
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> lines;
  };
  // These rows use the default arguments, so no encodings line is added and a body is assumed. A
  // name with nothing after its colon tells curl to drop its own header of that name, which is why
  // an empty value needs the semicolon form instead. The caller's content type replaces the
  // switch-off line, since both together would concern the same header.
  const std::vector<HeaderCase> cases = {
      {{}, {"Expect:", "Content-Type:"}},
      {{{"accept", "application/json"}, {"x-empty", ""}}, {"accept: application/json", "x-empty;", "Expect:", "Content-Type:"}},
      {{{"content-type", "application/json"}}, {"content-type: application/json", "Expect:"}},
      // What slipped past the map's checks never reaches the wire.
      {{{"x-bad", "a\r\nx-injected: 1"}, {"bad name", "v"}, {"x-good", "1"}}, {"x-good: 1", "Expect:", "Content-Type:"}},
  };
  for (const HeaderCase& c : cases) {
    HeaderMap map;
    for (const auto& [n, v] : c.headers) map.insert(n, v);
    EXPECT_EQ(header_lines(map), c.lines);
  }

  // Without a body curl adds neither line of its own: the list leaves them out.
  for (const HeaderCase& c : std::vector<HeaderCase>{{{}, {}},
                                                     {{{"content-type", "application/json"}}, {"content-type: application/json"}},
                                                     {{{"x-empty", ""}}, {"x-empty;"}}}) {
    HeaderMap map;
    for (const auto& [n, v] : c.headers) map.insert(n, v);
    EXPECT_EQ(header_lines(map, false, false), c.lines);
    // None of these rows sets its own encodings, so turning the flag on may change nothing but the
    // first line.
    std::vector<std::string> with_ours = c.lines;
    with_ours.insert(with_ours.begin(), "Accept-Encoding: gzip, br, deflate");
    EXPECT_EQ(header_lines(map, true, false), with_ours);
  }

  // Our own "Accept-Encoding" line, first, exactly as curl writes its own; never beside the caller's.
  const std::string ours = "Accept-Encoding: gzip, br, deflate";
  // What counts is whether the caller's line survives the checks, not whether the name is in the
  // map. An empty value still counts as the caller's choice and suppresses ours; a value with a
  // line break in it is left out, so ours comes back.
  const std::vector<HeaderCase> encoding_cases = {
      {{}, {ours, "Expect:", "Content-Type:"}},
      {{{"accept", "application/json"}}, {ours, "accept: application/json", "Expect:", "Content-Type:"}},
      {{{"x-a", "1"}, {"accept-encoding", "identity"}}, {"x-a: 1", "accept-encoding: identity", "Expect:", "Content-Type:"}},
      {{{"accept-encoding", ""}}, {"accept-encoding;", "Expect:", "Content-Type:"}},
      // The caller's line does not reach the wire: ours does.
      {{{"accept-encoding", "gzip\r\nx-injected: 1"}}, {ours, "Expect:", "Content-Type:"}},
  };
  for (const HeaderCase& c : encoding_cases) {
    HeaderMap map;
    for (const auto& [n, v] : c.headers) map.insert(n, v);
    EXPECT_EQ(header_lines(map, true), c.lines);
  }
}

// The nodes of a list, as curl walks it.
std::vector<std::string> list_lines(HeaderList& list) {
  std::vector<std::string> lines;
  // The texts are copied out because the nodes point into storage that the list's next set reuses.
  // An empty list has a null head and yields no lines.
  for (const curl_slist* node = list.head(); node; node = node->next) lines.emplace_back(node->data);
  return lines;
}

// What curl writes of a header list: each node followed by CRLF, a "name;" node as "name:".
std::string curl_writes(const std::vector<std::string>& nodes) {
  std::string out;
  for (std::string node : nodes) {
    // Only a node without any colon is in the empty-value form, so "x-a;" becomes "x-a:" while a
    // value that merely ends in a semicolon stays as it is. Joined nodes contain a colon and pass
    // through whole.
    if (node.find(':') == std::string::npos && node.ends_with(';')) node.back() = ':';
    out += node + "\r\n";
  }
  return out;
}

// Runs of "x-" lines share a node; every other line, and a run's empty first line, stands alone.
TEST(HopSetupTest, ExtensionHeaderLinesShareANode) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Headers headers;
    std::vector<std::string> nodes;
  };
  // A run may not begin with an empty value, because curl has to see the semicolon form as the
  // node's first line. So "x-a;" stands alone and the next line opens a new node, in which a later
  // empty value can be joined as "x-c:". The prefix is "x-" with its hyphen: neither "x" nor
  // "xa-b" joins a run.
  const std::vector<Case> cases = {
      {"a run", {{"x-a", "1"}, {"x-b", "2"}, {"x-c", "3"}}, {"x-a: 1\r\nx-b: 2\r\nx-c: 3"}},
      {"an empty value inside a run", {{"x-a", "1"}, {"x-b", ""}, {"x-c", "3"}}, {"x-a: 1\r\nx-b:\r\nx-c: 3"}},
      {"an empty value first", {{"x-a", ""}, {"x-b", "2"}, {"x-c", ""}}, {"x-a;", "x-b: 2\r\nx-c:"}},
      {"other names break runs",
       {{"x-a", "1"}, {"accept", "a"}, {"x-b", "2"}, {"user-agent", "u"}, {"host", "h"}, {"x-c", "3"}, {"x-d", "4"}},
       {"x-a: 1", "accept: a", "x-b: 2", "user-agent: u", "host: h", "x-c: 3\r\nx-d: 4"}},
      {"a name that only starts like one", {{"x-a", "1"}, {"x", "2"}, {"xa-b", "3"}}, {"x-a: 1", "x: 2", "xa-b: 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeaderMap map;
    for (const auto& [n, v] : c.headers) map.insert(n, v);
    HeaderList list;
    list.set(map, false, false);
    EXPECT_EQ(list_lines(list), c.nodes);
    // Joining must not change the wire. For the second row, one node "x-a: 1", "x-b:", "x-c: 3"
    // with CRLF between gives the same bytes as three separate nodes "x-a: 1", "x-b;" and "x-c:
    // 3".
    EXPECT_EQ(curl_writes(list_lines(list)), curl_writes(header_lines(map, false, false)));
    // Our own lines stand alone too, before and after the caller's.
    list.set(map, true, true);
    std::vector<std::string> with_ours = c.nodes;
    with_ours.insert(with_ours.begin(), "Accept-Encoding: gzip, br, deflate");
    with_ours.insert(with_ours.end(), {"Expect:", "Content-Type:"});
    EXPECT_EQ(list_lines(list), with_ours);
  }
}

// One handle's list set for one request after another: each time curl writes exactly the lines of the new map,
// whatever the previous map left in the list.
TEST(HopSetupTest, AKeptHeaderListCarriesExactlyTheNextRequestsLines) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Headers before;
    Headers after;
  };
  // The row with the invalid name shows why comparing finished text is not enough to keep an old
  // line: "x-a" with "b: c" and "x-a: b" with "c" both spell "x-a: b: c", yet the second name
  // contains a colon and a space and must be left out.
  const std::vector<Case> cases = {
      {"the same headers", {{"accept", "a"}, {"x-sig", "1"}}, {{"accept", "a"}, {"x-sig", "1"}}},
      {"a value changes", {{"accept", "a"}, {"x-sig", "1"}}, {{"accept", "a"}, {"x-sig", "22"}}},
      {"a value becomes empty and back", {{"x-a", "1"}, {"x-b", ""}}, {{"x-a", ""}, {"x-b", "2"}}},
      {"a header added in the middle", {{"x-a", "1"}, {"x-c", "3"}}, {{"x-a", "1"}, {"x-b", "2"}, {"x-c", "3"}}},
      {"a header gone", {{"x-a", "1"}, {"x-b", "2"}, {"x-c", "3"}}, {{"x-a", "1"}, {"x-c", "3"}}},
      {"from none to some", {}, {{"content-type", "application/json"}}},
      {"from some to none", {{"content-type", "application/json"}, {"x-a", "1"}}, {}},
      // The same text from other pieces: the new pieces are checked as ever.
      {"a line's text from an invalid name", {{"x-a", "b: c"}}, {{"x-a: b", "c"}, {"x-d", "4"}}},
      {"a value that fails after a valid one", {{"x-a", "1"}, {"x-b", "2"}}, {{"x-a", "1"}, {"x-b", "2\r\nx-injected: 1"}}},
      {"an invalid entry left out before", {{"bad name", "1"}, {"x-a", "1"}}, {{"bad name", "1"}, {"x-a", "1"}}},
      {"the caller's encodings come and go", {{"x-a", "1"}}, {{"accept-encoding", "identity"}, {"x-a", "1"}}},
  };
  for (const Case& c : cases) {
    HeaderMap before;
    for (const auto& [n, v] : c.before) before.insert(n, v);
    HeaderMap after;
    for (const auto& [n, v] : c.after) after.insert(n, v);
    for (bool encoding : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (encoding ? ", with our encodings line" : ""));
      HeaderList list;
      list.set(before, encoding);
      EXPECT_EQ(curl_writes(list_lines(list)), curl_writes(header_lines(before, encoding)));
      list.set(after, encoding);
      EXPECT_EQ(curl_writes(list_lines(list)), curl_writes(header_lines(after, encoding)));
      // Flipping the flag adds or removes the first line, so every line after it moves although
      // the map is one the list has held before.
      list.set(before, !encoding);
      EXPECT_EQ(curl_writes(list_lines(list)), curl_writes(header_lines(before, !encoding)));
      // A request without a body, then one with a body again.
      list.set(after, encoding, false);
      EXPECT_EQ(curl_writes(list_lines(list)), curl_writes(header_lines(after, encoding, false)));
      list.set(before, encoding, true);
      EXPECT_EQ(curl_writes(list_lines(list)), curl_writes(header_lines(before, encoding, true)));
    }
  }
}

// Lines of a response head, fed in order -> status, reason and headers.
TEST(HopSetupTest, ReadsResponseHeadsLineByLine) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::uint16_t status;
    const char* reason;
    Headers headers;
  };
  // The blank line that ends a head does not clear anything; the interim header goes only when the
  // next status line arrives. In a reason, inner spaces are kept and trailing ones cut, and a
  // status line that stops after the code gives an empty reason.
  const std::vector<Case> cases = {
      {"a plain head",
       {"HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n", "X-Trace-Id:  t-1 \r\n", "\r\n"},
       200,
       "OK",
       {{"content-type", "text/plain"}, {"x-trace-id", "t-1"}}},
      {"an interim answer starts the head over",
       {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "Location: /a\r\n", "\r\n"},
       201,
       "Created",
       {{"location", "/a"}}},
      {"no reason phrase",
       {"HTTP/1.1 204\r\n"},
       204,
       "",
       {}},
      {"a reason with spaces", {"HTTP/1.0 503 Service   Unavailable \r\n"}, 503, "Service   Unavailable", {}},
      {"repeated names kept in order, lines without a name skipped",
       {"HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n", ": no name\r\n", "garbage\r\n", "set-cookie: b=2\r\n", "X-Empty:\r\n"},
       200,
       "OK",
       {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-empty", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Response r;
    // One response takes all the lines in turn, since what a line does depends on the head
    // gathered so far.
    for (const std::string& line : c.lines) read_head_line(r, line);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    // Order and repeats are part of the comparison, so two cookies under one name must both be
    // there, in the order they came.
    EXPECT_EQ(r.headers, c.headers);
  }
}

TEST(HopSetupTest, AHopReportsHowItsTransferEnded) {
  Hop hop;
  hop.cap = 10;
  hop.too_large = true;
  // curl reports a write error whenever the write callback does not take all the data, so the code
  // alone cannot tell a body over the cap from another failure. The flag and the cap therefore
  // travel with it.
  TransferEnd end = hop.end(HopOutcome{CURLE_WRITE_ERROR, 0});
  EXPECT_EQ(end.code, CURLE_WRITE_ERROR);
  EXPECT_TRUE(end.too_large);
  EXPECT_EQ(end.cap, 10u);
  EXPECT_TRUE(end.detail.empty());  // an empty error buffer leaves curl's own text to the mapping
  std::snprintf(hop.error.data(), hop.error.size(), "%s", "Recv failure");
  // The error buffer is read at the time of the call, so text written after the first call shows
  // up in the second.
  EXPECT_EQ(hop.end(HopOutcome{CURLE_RECV_ERROR, 0}).detail, "Recv failure");
}

}  // namespace
}  // namespace engine::helper::tls
