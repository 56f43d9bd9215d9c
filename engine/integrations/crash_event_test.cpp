#include "engine/integrations/crash_event.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/integrations/crash_transport.h"
#include "engine/integrations/system_context.h"

namespace engine::integrations {
namespace {

namespace json = boost::json;
using namespace std::chrono;

constexpr std::string_view key = "0123456789abcdef0123456789abcdef";

TEST(CrashEndpoint, ParsesTheSettingForm) {
  struct Case {
    std::string text;
    std::string url;  // empty: refused
  } const cases[] = {
      {fmt::format("https://{}@reports.example.com/42", key), "https://reports.example.com/api/42/reports"},
      {fmt::format("https://{}@reports.example.com:8443/base/7", key), "https://reports.example.com:8443/base/api/7/reports"},
      {fmt::format("http://{}@127.0.0.1:5000/1", key), "http://127.0.0.1:5000/api/1/reports"},
      {fmt::format("http://{}@localhost/1", key), "http://localhost/api/1/reports"},
      {fmt::format("https://{}@[2001:db8::1]:443/3", key), "https://[2001:db8::1]:443/api/3/reports"},
      {fmt::format("http://{}@reports.example.com/42", key), ""},  // plain http off loopback
      {fmt::format("http://{}@127.example.com/42", key), ""},
      {fmt::format("http://{}@127.0.0.1.example.com/42", key), ""},
      {fmt::format("http://{}@127.0.0/42", key), ""},
      {fmt::format("http://{}@127.0.0.256/42", key), ""},
      {fmt::format("ftp://{}@reports.example.com/42", key), ""},
      {"https://0123456789ABCDEF0123456789ABCDEF@reports.example.com/42", ""},  // upper case
      {"https://0123456789abcdef0123456789abcde@reports.example.com/42", ""},   // 31 digits
      {"https://reports.example.com/42", ""},                                   // no key
      {fmt::format("https://{}@reports.example.com", key), ""},                 // no project
      {fmt::format("https://{}@reports.example.com/x42", key), ""},
      {fmt::format("https://{}@reports.example.com/", key), ""},
      {fmt::format("https://{}@reports.example.com:0/42", key), ""},
      {fmt::format("https://{}@reports.example.com:99999/42", key), ""},
      {fmt::format("https://{}@reports.example.com:/42", key), ""},
      {fmt::format("https://{}@bad_host/42", key), ""},
      {fmt::format("https://{}@/42", key), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto endpoint = parse_crash_endpoint(c.text);
    if (c.url.empty()) {
      EXPECT_FALSE(endpoint.has_value()) << c.text;
    } else {
      ASSERT_TRUE(endpoint.has_value()) << c.text << ": " << endpoint.error();
      EXPECT_EQ(endpoint->report_url(), c.url);
      EXPECT_EQ(endpoint->public_key, key);
    }
  }
  // The error names the fault, never the key.
  const auto bad = parse_crash_endpoint(fmt::format("http://{}@reports.example.com/42", key));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().find(key), std::string::npos);
}

TEST(SystemContext, ModulesFromProcMaps) {
  const std::string maps =
      "55d0c0a00000-55d0c0a02000 r--p 00000000 08:01 131 /usr/bin/node\n"
      "55d0c0a02000-55d0c0a10000 r-xp 00002000 08:01 131 /usr/bin/node\n"
      "55d0c1000000-55d0c1021000 rw-p 00000000 00:00 0 [heap]\n"
      "7f0000000000-7f0000001000 r--p 00000000 08:01 200 /opt/app/marketcore.node (deleted)\n"
      "7f0000001000-7f0000005000 r-xp 00001000 08:01 200 /opt/app/marketcore.node\n"
      "7f0000010000-7f0000011000 rw-p 00000000 00:00 0 \n"
      "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0 [stack]\n"
      "garbage line\n";
  const auto modules = parse_proc_maps(maps);
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].path, "/usr/bin/node");
  EXPECT_EQ(modules[0].start, 0x55d0c0a00000u);
  EXPECT_EQ(modules[0].size, 0x10000u);
  EXPECT_EQ(modules[1].path, "/opt/app/marketcore.node");
  EXPECT_EQ(modules[1].size, 0x5000u);

  // The real process: this test program is among its own modules.
  const auto own = loaded_modules();
  EXPECT_FALSE(own.empty());
  EXPECT_FALSE(system_context().os.kernel_version.empty());
  EXPECT_FALSE(system_context().device.arch.empty());
}

TEST(CrashEvent, JsonCarriesEveryPart) {
  CrashEvent event;
  event.event_id = new_event_id();
  event.timestamp = sys_days(year(2024) / 5 / 1) + hours(10);
  event.level = CrashLevel::fatal;
  event.message = "engine/x.cpp:1:2\nbroken \"invariant\"";
  event.exception = CrashException{"fault", "broken \"invariant\"", "fault_hook", false, {{0x1234, "main", "/bin/a"}}};
  event.release = "engine@0.11.12";
  event.environment = "prod";
  event.tags = {{"app", "pro"}};
  event.breadcrumbs = {{event.timestamp, "http", "get /v1/quote", CrashLevel::info}};
  event.modules = {{"/bin/a", 0x1000, 0x2000}};

  const auto doc = json::parse(event_json(event)).as_object();
  EXPECT_EQ(doc.at("event_id").as_string().size(), 32u);
  EXPECT_EQ(doc.at("timestamp").as_string(), "2024-05-01T10:00:00Z");
  EXPECT_EQ(doc.at("level").as_string(), "fatal");
  EXPECT_EQ(doc.at("message").as_string(), "engine/x.cpp:1:2\nbroken \"invariant\"");
  EXPECT_FALSE(doc.contains("server_name"));  // no device facts: no server name
  const auto& exception = doc.at("exception").as_object();
  EXPECT_EQ(exception.at("value").as_string(), "broken \"invariant\"");
  EXPECT_EQ(exception.at("stacktrace").at("frames").at(0).at("instruction_addr").as_string(), "0x1234");
  EXPECT_EQ(doc.at("tags").at("app").as_string(), "pro");
  EXPECT_EQ(doc.at("breadcrumbs").at(0).at("message").as_string(), "get /v1/quote");
  EXPECT_EQ(doc.at("modules").at(0).at("image_addr").as_string(), "0x1000");
  EXPECT_TRUE(doc.at("contexts").as_object().contains("os"));

  event.server_name = "device-1";
  EXPECT_EQ(json::parse(event_json(event)).at("server_name").as_string(), "device-1");
}

TEST(CrashEvent, EnvelopeIsHeaderItemHeaderAndEvent) {
  const auto endpoint = parse_crash_endpoint(fmt::format("https://{}@reports.example.com/42", key));
  ASSERT_TRUE(endpoint.has_value());
  CrashEvent event;
  event.event_id = new_event_id();
  event.timestamp = sys_days(year(2024) / 5 / 1);
  const auto envelope = make_crash_envelope(*endpoint, event, sys_days(year(2024) / 5 / 1) + seconds(1));
  EXPECT_EQ(envelope.url, "https://reports.example.com/api/42/reports");

  std::vector<std::string> lines;
  std::string_view body = envelope.body;
  while (!body.empty()) {
    const auto eol = body.find('\n');
    ASSERT_NE(eol, std::string_view::npos);
    lines.emplace_back(body.substr(0, eol));
    body.remove_prefix(eol + 1);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[0]).at("event_id").as_string(), event.event_id);
  EXPECT_EQ(json::parse(lines[0]).at("sent_at").as_string(), "2024-05-01T00:00:01Z");
  EXPECT_EQ(json::parse(lines[1]).at("length").as_int64(), static_cast<std::int64_t>(lines[2].size()));
  EXPECT_EQ(json::parse(lines[2]).at("event_id").as_string(), event.event_id);

  EXPECT_NE(new_event_id(), new_event_id());
  EXPECT_EQ(new_event_id()[12], '4');  // version 4
}

}  // namespace
}  // namespace engine::integrations
