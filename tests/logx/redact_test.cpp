#include <gtest/gtest.h>

#include "logx/redact.h"

using vesk::logx::Redact;

struct RedactCase {
  const char* name;
  const char* in;
  const char* want;
};

class RedactTable : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactTable, Redacts) { EXPECT_EQ(Redact(GetParam().in), GetParam().want) << GetParam().name; }

INSTANTIATE_TEST_SUITE_P(
    Rules, RedactTable,
    ::testing::Values(
        // URLs
        RedactCase{"url", "GET https://user:pw@example.com:8443/sub?x=1 done", "GET <url> done"},
        RedactCase{"url stops at quote", R"(url="vless://abc@host:443" x)", R"(url="<url>" x)"},
        RedactCase{"url case", "HTTP://X.ORG/a", "<url>"},
        // secrets after key words
        RedactCase{"password eq", "password=hunter2 next", "password=<hidden> next"},
        RedactCase{"token colon space", "Token: abc123, more", "Token: <hidden>, more"},
        RedactCase{"secret json", R"({"secret":"s3cr3t","x":1})", R"({"secret":"<hidden>","x":1})"},
        RedactCase{"bearer header short token", "Authorization: Bearer abc_def",
                   "Authorization: <hidden> abc_def"},
        RedactCase{"bearer header long token", "Authorization: Bearer abcdefghijklmnopqrstuvwxyz",
                   "Authorization: <hidden> <id>"},
        RedactCase{"passphrase is no keyword", "passphrase=abc", "passphrase=abc"},
        RedactCase{"pass stops at brace", "pass=x}", "pass=<hidden>}"},
        // UUIDs and long identifiers
        RedactCase{"uuid", "id 1B671A64-40D5-491E-99B0-DA01FF1F3341 ok", "id <uuid> ok"},
        RedactCase{"24 char id", "k abcdefghijklmnopqrstuvwx z", "k <id> z"},
        RedactCase{"23 char kept", "k abcdefghijklmnopqrstuvw z", "k abcdefghijklmnopqrstuvw z"},
        // IPv4
        RedactCase{"ipv4 server", "connect 203.0.113.9:443", "connect 203.x.x.x:443"},
        RedactCase{"loopback kept", "listen 127.0.0.1:1080", "listen 127.0.0.1:1080"},
        RedactCase{"private", "gw 10.0.0.1", "gw 10.x.x.x"},
        // IPv6 and clocks
        RedactCase{"compressed ipv6", "dns 2001:db8::1 up", "dns <ipv6> up"},
        RedactCase{"loopback ipv6", "at ::1", "at ::1"},
        RedactCase{"time kept", "at 14:05:09 ok", "at 14:05:09 ok"},
        RedactCase{"time with fraction kept", "at 14:05:09.127 ok", "at 14:05:09.127 ok"},
        RedactCase{"mac-like", "fe80::1c2b:3d4e", "<ipv6>"},
        // Host names and exemptions
        RedactCase{"host", "server vpn.example.com", "server <host>"},
        RedactCase{"host upper", "VPN.Example.COM:443", "<host>:443"},
        RedactCase{"punycode label", "xn--80ak6aa92e.com", "<host>"},
        RedactCase{"exempt names", "xray.exe sing-box.exe wintun.dll service.log geoip.dat geosite.dat",
                   "xray.exe sing-box.exe wintun.dll service.log geoip.dat geosite.dat"},
        RedactCase{"exempt ext", "wrote config.json and data.dat and 1000.sock",
                   "wrote config.json and data.dat and 1000.sock"},
        RedactCase{"exempt case", "Service.LOG", "Service.LOG"},
        RedactCase{"other ext", "open report.pdf", "open <host>"},
        // Several rules on one line, in order
        RedactCase{"attempt line",
                   "попытка 3: сервер vpn.example.com (203.0.113.9) uuid=1b671a64-40d5-491e-99b0-da01ff1f3341",
                   "попытка 3: сервер <host> (203.x.x.x) uuid=<uuid>"},
        RedactCase{"clean", "health sample ok=true rtt_ms=35", "health sample ok=true rtt_ms=35"},
        // Bytes that are not UTF-8 (as child output may carry) are part of the value
        // they sit in, and are shown as U+FFFD where nothing hides them.
        RedactCase{"invalid byte opens secret", "password=\xffhunter2 next", "password=<hidden> next"},
        RedactCase{"invalid byte inside secret", "password=abc\xff" "defsecret", "password=<hidden>"},
        RedactCase{"invalid byte in url path", "GET https://user:pw@example.com/a\xff/rest?k=v done",
                   "GET <url> done"},
        RedactCase{"invalid byte kept visible", "ok \xfe end", "ok \xEF\xBF\xBD end"},
        RedactCase{"truncated sequence next to host", "\xe2\x82vpn.example.com", "\xEF\xBF\xBD\xEF\xBF\xBD<host>"}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// Whatever invalid sequence sits wherever inside a value, no part of the secret
// survives any rule that hides values.
TEST(Redact, InvalidUTF8NeverUncoversASecret) {
  const std::string bads[] = {"\xff", "\x80", "\xc3", "\xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  struct Rule {
    std::string before, value, after;
  };
  const Rule rules[] = {
      {"password=", "hunter2secret", " next"},
      {"Token: ", "abcdefsecret", ", more"},
      {"GET https://user:", "pw@example.com/path/secretpart", " done"},
  };
  for (const auto& rule : rules) {
    for (const auto& bad : bads) {
      for (size_t at = 0; at <= rule.value.size(); ++at) {
        std::string value = rule.value;
        value.insert(at, bad);
        std::string out = Redact(rule.before + value + rule.after);
        for (size_t i = 0; i + 4 <= rule.value.size(); ++i) {
          std::string piece = rule.value.substr(i, 4);
          EXPECT_EQ(out.find(piece), std::string::npos) << out << " holds " << piece;
        }
        EXPECT_TRUE(out.ends_with(rule.after)) << out;
      }
    }
  }
}
