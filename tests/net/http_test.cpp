// The HTTP client against a scripted peer that replays raw bytes: framings, odd replies, time limits,
// proxies, the exact request bytes, and downloads that must deliver every byte.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "net/http_exchange.h"
#include "runtime/http.h"
#include "runtime/time.h"
#include "state/client_config.h"
#include "support/offline_resolver.h"
#include "support/replay_peer.h"
#include "support/temp_dir.h"

namespace {

constexpr u32 kLimit = 10000;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessSettings();
    g_settings.verbosity = 1;
    g_clientSettings.proxyAddress = 0;
    g_clientSettings.proxyPort = 0;
    g_clientSettings.proxyUser[0] = g_clientSettings.proxyPassword[0] = '\0';
  }
  void TearDown() override { v3HTTPClose(&c); }
  // GETs path from the peer and reads up to count body bytes in one receive.
  std::string GetBody(ReplayPeer& peer, u64 count = 100) {
    EXPECT_EQ(v3HTTPOpen(&c, peer.Url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(v3HTTPGet(&c, &status, "/x", kLimit), 0);
    std::string body(count, '\0');
    u64 got = 0;
    EXPECT_EQ(v3HTTPRecv(body.data(), &got, &c, count, kLimit), 0);
    body.resize(got);
    return body;
  }
  HTTPConnection c{};
  u32 status = 0;
};

struct FramingCase {
  const char* name;
  std::string reply;
  std::string body;
  u32 framing;
  u32 persistent;
};

void PrintTo(const FramingCase& f, std::ostream* os) { *os << f.name; }

class Framings : public HttpTest, public ::testing::WithParamInterface<FramingCase> {};

}  // namespace

TEST_P(Framings, DeliverTheBody) {
  const FramingCase& f = GetParam();
  ReplayPeer peer(f.reply);
  EXPECT_EQ(GetBody(peer), f.body);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(c.framing, f.framing);
  EXPECT_EQ(c.persistent, f.persistent);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Framings,
    ::testing::Values(
        FramingCase{"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", HTTP_LENGTH, 1},
        FramingCase{"HTTP/1.0 until close", "HTTP/1.0 200 OK\r\n\r\nbody until close", "body until close",
                    HTTP_UNTIL_CLOSE, 0},
        FramingCase{"lower-case content-length is not recognised", "HTTP/1.1 200 OK\r\nContent-length: 2\r\n\r\nabcdef",
                    "abcdef", HTTP_UNTIL_CLOSE, 0},
        FramingCase{"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello",
                    HTTP_CHUNKED, 1},
        FramingCase{"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
                    "abcde", HTTP_CHUNKED, 1},
        FramingCase{"no status line", "hello world", "hello world", HTTP_UNFRAMED, 0},
        FramingCase{"mixed-case status line", "http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", HTTP_LENGTH, 1}));

TEST_F(HttpTest, ChunkedBodySplitAtAwkwardPlaces) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  ReplayPeer peer(reply, R"("pieces": [1, 1, 45, 1, 1, 1, 2, 1, 3, 1, 1, 5, 2], "piece_delay_ms": 20)");
  EXPECT_EQ(GetBody(peer, 11), "hello world");
  u64 got = 99;
  char more[4];
  EXPECT_EQ(v3HTTPRecv(more, &got, &c, 4, kLimit), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(c.state, 2u);  // the last chunk was read: the connection is idle again
}

TEST_F(HttpTest, PeerClosingEarlyGivesAShortBody) {
  ReplayPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
  EXPECT_EQ(GetBody(peer), "only this");
  u64 got = 1;
  char more[4];
  EXPECT_EQ(v3HTTPRecv(more, &got, &c, 4, kLimit), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(c.state, 1u);  // closed: the next request opens a new connection
  EXPECT_EQ(v3HTTPRecv(more, &got, &c, 4, kLimit), -6);
}

TEST_F(HttpTest, SilentPeerRunsIntoTheTimeLimit) {
  ReplayPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome", R"("mode": "silent", "lifetime_s": 15)");
  ASSERT_EQ(v3HTTPOpen(&c, peer.Url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(v3HTTPGet(&c, &status, "/", kLimit), 0);
  char body[100];
  u64 got = 0;
  EXPECT_EQ(v3HTTPRecv(body, &got, &c, sizeof body, 2000), 0);  // wide: the 4 bytes always come in time
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(c.socket.state, 1u);  // a time-out leaves the connection open
}

TEST_F(HttpTest, HeaderBrokenOffOrTooLargeFails) {
  const struct {
    const char* name;
    std::string reply;
  } headers[] = {
      {"broken off", "HTTP/1.1 200 OK\r\nContent-"},
      {"past its limit", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'x') + "\r\n\r\n"},
      {"a length that does not fit", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"},
  };
  for (const auto& k : headers) {
    ReplayPeer peer(k.reply);
    ASSERT_EQ(v3HTTPOpen(&c, peer.Url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(v3HTTPGet(&c, &status, "/", kLimit), -2) << k.name;
    EXPECT_EQ(c.state, 1u) << k.name;  // closed, ready to reconnect
    v3HTTPClose(&c);
  }
  ReplayPeer peer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1FFFFFFFF\r\n");
  EXPECT_EQ(GetBody(peer), "");  // a chunk size that does not fit is refused
  EXPECT_EQ(c.state, 1u);
}

TEST_F(HttpTest, UrlRules) {
  const struct {
    std::string url;
    int rc;
    u16 port;
  } cases[] = {{"HTTP://localhost:8080/x", 0, 8080},
               {"httpx://localhost/", -1, 0},
               {"http:/localhost/", -1, 0},
               {"http://localhost:70000/", -1, 0},
               {"http://localhost:/", -1, 0},
               {"http://a", -1, 0},
               {"http://127.0.0.1/a\r\nX: y", -1, 0},
               {"http://" + std::string(288, 'h') + "/", -1, 0},
               {"http://no-such-host.invalid/", -1, 0}};
  const OfflineResolver offline;
  for (const auto& k : cases) {
    HTTPConnection record{};
    EXPECT_EQ(v3HTTPOpen(&record, k.url.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr), k.rc) << k.url;
    if (k.rc == 0) {
      EXPECT_STREQ(record.host, "localhost:8080");
      EXPECT_EQ(record.serverPort, k.port);
      EXPECT_EQ(record.serverAddress, 0x7F000001u);
      EXPECT_EQ(v3HTTPOpen(&record, k.url.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr), -6);
    }
    v3HTTPClose(&record);
  }
  HTTPConnection proxied{};
  const std::string longHost = "http://" + std::string(287, 'h') + "/";
  EXPECT_EQ(v3HTTPOpen(&proxied, longHost.c_str(), 0x7F000001, 3128, nullptr, nullptr, nullptr, nullptr), 0);
  u32 s = 0;
  EXPECT_EQ(v3HTTPGet(&proxied, &s, "/a\nb", kLimit), -1);  // no line breaks from the network in a request
  v3HTTPClose(&proxied);
  EXPECT_EQ(v3HTTPOpen(nullptr, "http://x/", 0, 0, nullptr, nullptr, nullptr, nullptr), -4);
}

TEST_F(HttpTest, PostSendsTheExactRequestDirectly) {
  ReplayPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_EQ(v3HTTPOpen(&c, peer.Url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(v3HTTPPost(&c, &status, "/", "\x01\x02\x00\x03", 4, kLimit), 0);
  v3HTTPClose(&c);
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(peer.Request(), "POST http://" + host + "/ HTTP/1.1\r\nHost: " + host +
                                "\r\nConnection: Keep-Alive\r\nContent-Length: 4\r\n\r\n" + std::string("\x01\x02\x00\x03", 4));
}

TEST_F(HttpTest, ProxyGetsTheAbsoluteUrlWithAndWithoutCredentials) {
  for (bool credentials : {false, true}) {
    ReplayPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    HTTPConnection record{};
    ASSERT_EQ(v3HTTPOpen(&record, "http://10.0.0.1:8080/", 0x7F000001, static_cast<u16>(peer.port()),
                         credentials ? "Aladdin" : nullptr, credentials ? "open sesame" : nullptr, nullptr, nullptr),
              0);
    u32 s = 0;
    ASSERT_EQ(v3HTTPGet(&record, &s, "/Core_65.qvn", kLimit), 0);
    v3HTTPClose(&record);
    EXPECT_EQ(peer.Request(), std::string("GET http://10.0.0.1:8080/Core_65.qvn HTTP/1.1\r\nHost: 10.0.0.1:8080\r\n") +
                                  (credentials ? "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n" : "") +
                                  "Connection: Keep-Alive\r\n\r\n");
  }
}

TEST_F(HttpTest, ProxyCredentialsNeverGoToTheServerItself) {
  // A proxy that did not resolve (address 0) or whose port reads as 0 means a direct connection: the
  // server, which a hostile assignment server may choose, must not receive the proxy's password.
  std::snprintf(g_clientSettings.proxyUser, sizeof g_clientSettings.proxyUser, "Aladdin");
  std::snprintf(g_clientSettings.proxyPassword, sizeof g_clientSettings.proxyPassword, "open sesame");
  for (const auto& [address, port] : {std::pair<u32, u16>{0, 3128}, std::pair<u32, u16>{0x7F000001, 0}}) {
    ReplayPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nPONG");
    g_clientSettings.proxyAddress = address;
    g_clientSettings.proxyPort = port;
    char reply[4];
    ASSERT_EQ(ServerExchange("127.0.0.1", peer.port(), "PING", 4, reply, 4, 0, nullptr), 0);
    const std::string request = peer.Request();
    EXPECT_EQ(request.find("Proxy-Authorization"), std::string::npos) << request;
    EXPECT_EQ(request.rfind("POST http://127.0.0.1:", 0), 0u) << request;
  }
}

TEST_F(HttpTest, AddressesNoServerCanHaveAreRefusedBeforeAnyConnection) {
  const struct {
    const char* host;
    bool viaProxy;
    int rc;
  } cases[] = {
      {"0.0.0.0", false, -7},         {"0.1.2.3", false, -7},         {"169.254.169.254", false, -7},
      {"169.254.0.1", false, -7},     {"224.0.0.1", false, -7},       {"239.255.255.250", false, -7},
      {"255.255.255.255", false, -7}, {"0xa9fea9fe", false, -7},      {"169.254.169.254", true, -7},
      {"127.0.0.1", false, 0},        {"10.1.2.3", false, 0},         {"223.255.255.255", false, 0},
      {"169.255.0.1", false, 0},      {"240.0.0.1", false, 0},        {"metadata.example", true, 0},
  };
  for (const auto& k : cases) {
    HTTPConnection record{};
    const std::string url = std::string("http://") + k.host + ":8080/";
    EXPECT_EQ(v3HTTPOpen(&record, url.c_str(), k.viaProxy ? 0x7F000001 : 0, k.viaProxy ? 3128 : 0, nullptr, nullptr,
                         nullptr, nullptr),
              k.rc)
        << k.host << (k.viaProxy ? " through a proxy" : "");
    v3HTTPClose(&record);
  }
  // The exchange and the download say why they failed.
  TempDir dir{true};
  testing::internal::CaptureStdout();
  g_settings.verbosity = 3;
  LogSetConsoleEcho(1);
  char reply[4];
  EXPECT_EQ(ServerExchange("169.254.169.254", 80, "PING", 4, reply, 4, 0, nullptr), -1);
  EXPECT_EQ(HTTPDownloadFile("224.0.0.9", "/Core_1.qvn", "bundle.qvn", 1024), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("- Refusing server 169.254.169.254:80: no project server has that address\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("- Refusing server 224.0.0.9: no project server has that address\n"), std::string::npos) << out;
}

TEST_F(HttpTest, ExchangeReadsPastStatus100AndDropsALeadingLineEnd) {
  ReplayPeer peer("HTTP/1.1 100 Continue\r\n\r\n\r\n12345678");
  char reply[8];
  EXPECT_EQ(ServerExchange("127.0.0.1", peer.port(), "req", 3, reply, sizeof reply, 0, nullptr), 0);
  EXPECT_EQ(std::string(reply, 8), "12345678");
  const std::string request = peer.Request();
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST http://127.0.0.1:" + std::to_string(peer.port()) + "/ HTTP/1.1");
}

TEST_F(HttpTest, InterimResponsesArePassedAndTheRealAnswerMustBe200) {
  {
    const std::string id("\x00\x00\x00\x01\x00\x00\x00\x2a", 8);
    ReplayPeer peer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n" + id);
    u8 reply[8] = {};
    ASSERT_EQ(ServerExchange("127.0.0.1", peer.port(), "req", 3, reply, sizeof reply, 0, nullptr), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 8), id);
  }
  {
    ReplayPeer peer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Busy\r\nContent-Length: 8\r\n\r\n12345678");
    u8 reply[8] = {};
    EXPECT_EQ(ServerExchange("127.0.0.1", peer.port(), "req", 3, reply, sizeof reply, 0, nullptr), -1);
  }
}

TEST_F(HttpTest, TheWholeHeaderSharesOneLimitHoweverSlowlyItDribbles) {
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  std::string pieces = "1";
  for (size_t i = 1; i < header.size(); ++i) pieces += ", 1";
  // each byte arrives well within the limit, the whole header long after it
  ReplayPeer peer(header, R"("pieces": [)" + pieces + R"(], "piece_delay_ms": 80, "lifetime_s": 10)");
  ASSERT_EQ(v3HTTPOpen(&c, peer.Url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(v3HTTPGet(&c, &status, "/", 1000), V3_HTTP_EIO);
  EXPECT_EQ(c.socket.state, 0u);
}

TEST_F(HttpTest, ChunkLinesShareTheReceiveLimitAndEmptyLinesDoNotGoOnForEver) {
  {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body = "00000000005\r\nhello\r\n0\r\n\r\n";
    std::string pieces = std::to_string(head.size());
    for (size_t i = 0; i < body.size(); ++i) pieces += ", 1";
    ReplayPeer peer(head + body, R"("pieces": [)" + pieces + R"(], "piece_delay_ms": 120, "lifetime_s": 10)");
    ASSERT_EQ(v3HTTPOpen(&c, peer.Url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(v3HTTPGet(&c, &status, "/", kLimit), 0);
    char out[5];
    u64 got = 9;
    EXPECT_EQ(v3HTTPRecv(out, &got, &c, sizeof out, 1000), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(c.state, 1u);  // given up and closed: the next request reconnects
    v3HTTPClose(&c);
  }
  {
    std::string flood = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello";
    for (int i = 0; i < 200; ++i) flood += "\r\n";
    ReplayPeer peer(flood + "0\r\n\r\n");
    EXPECT_EQ(GetBody(peer, 100), "hello");
    EXPECT_EQ(c.state, 1u);  // a malformed body: closed, not read as long as the server sends
  }
}

TEST_F(HttpTest, AReceiveThatTimesOutWithNothingClosesTheConnection) {
  ReplayPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", R"("mode": "silent", "lifetime_s": 5)");
  ASSERT_EQ(v3HTTPOpen(&c, peer.Url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(v3HTTPGet(&c, &status, "/", kLimit), 0);
  char body[100];
  u64 got = 9;
  EXPECT_EQ(v3HTTPRecv(body, &got, &c, sizeof body, 300), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(c.state, 1u);
  EXPECT_EQ(c.socket.state, 0u);
}

TEST_F(HttpTest, APeerThatNeverReadsCannotStallALargePost) {
  ReplayPeer peer("", R"("mode": "noread", "lifetime_s": 8)");
  ASSERT_EQ(v3HTTPOpen(&c, peer.Url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  const std::string results(4 << 20, 'r');
  const u64 start = v3MonotonicMs();
  EXPECT_EQ(v3HTTPPost(&c, &status, "/", results.data(), results.size(), 1000), V3_HTTP_EIO);
  // bounded by its own limit, not by the peer's lifetime (a wide margin: this is no timing goal)
  EXPECT_LT(v3MonotonicMs() - start, 6000u);
  EXPECT_EQ(c.socket.state, 0u);
}

TEST_F(HttpTest, ALongHostIsSentWhole) {
  ReplayPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const std::string host = std::string(240, 'h') + ".example:8080";
  ASSERT_EQ(v3HTTPOpen(&c, ("http://" + host + "/").c_str(), 0x7F000001, static_cast<u16>(peer.port()), "user",
                       "a-long-proxy-password", nullptr, nullptr),
            0);
  ASSERT_EQ(v3HTTPPost(&c, &status, "/", "body", 4, kLimit), 0);
  v3HTTPClose(&c);
  EXPECT_EQ(peer.Request(), "POST http://" + host + "/ HTTP/1.1\r\nHost: " + host +
                                "\r\nProxy-Authorization: Basic dXNlcjphLWxvbmctcHJveHktcGFzc3dvcmQ=\r\n"
                                "Connection: Keep-Alive\r\nContent-Length: 4\r\n\r\nbody");
}

TEST_F(HttpTest, ExchangeKeepsTheConnectionForThePayload) {
  ReplayPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nHEADpayload!");
  char reply[4];
  ConnectionHandle handle{};
  ASSERT_EQ(ServerExchange("127.0.0.1", peer.port(), "req", 3, reply, sizeof reply, 1, &handle), 0);
  char payload[8];
  EXPECT_EQ(doReadBytes(&handle, payload, sizeof payload, 0), 0);
  EXPECT_EQ(std::string(payload, 8), "payload!");
  EXPECT_EQ(handle.connection, nullptr);
  EXPECT_EQ(doReadBytes(nullptr, payload, 1, 0), -1);
}

namespace {

class DownloadTest : public HttpTest {
 protected:
  int Download(ReplayPeer& peer, u64 cap = kBundleCap) {
    const std::string host = "127.0.0.1:" + std::to_string(peer.port());
    return HTTPDownloadFile(host.c_str(), "/Core_65.qvn", dir.Path("core.bin").c_str(), cap);
  }
  static constexpr u64 kBundleCap = 64ull << 20;
  TempDir dir;
};

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

}  // namespace

std::string Chunked(const std::string& body, size_t piece) {
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunked += size + part + "\r\n";
  }
  return chunked + "0\r\n\r\n";
}

TEST_F(DownloadTest, EveryFramingDeliversEveryByteAndAShortOrRefusedBodyFails) {
  std::string withLineEnds = Pattern(30000);  // a CR LF starting a piece is body, not framing
  withLineEnds[10240] = '\r';
  withLineEnds[10241] = '\n';
  withLineEnds[20480] = '\r';
  withLineEnds[20481] = '\n';
  const std::string exact = Pattern(20480);  // an exact multiple of the piece size ends cleanly
  const std::string body = Pattern(25000);
  const struct {
    const char* name;
    std::string reply;
    int rc;
    std::string file;  // what the download wrote (checked when it succeeds)
    u64 cap = kBundleCap;
  } cases[] = {
      {"line ends starting pieces", "HTTP/1.1 200 OK\r\nContent-Length: 30000\r\n\r\n" + withLineEnds, 0, withLineEnds},
      {"exact multiple of the piece", "HTTP/1.1 200 OK\r\nContent-Length: 20480\r\n\r\n" + exact, 0, exact},
      {"chunked", Chunked(body, 7000), 0, body},
      {"until the close", "HTTP/1.0 200 OK\r\n\r\n" + body, 0, body},
      {"cut short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 30000\r\n\r\n" + Pattern(15000), -1, ""},
      {"error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", -1, ""},
      {"larger than the cap", "HTTP/1.0 200 OK\r\n\r\n" + Pattern(30000), -1, "", 20000},
  };
  for (const auto& k : cases) {
    ReplayPeer peer(k.reply);
    EXPECT_EQ(Download(peer, k.cap), k.rc) << k.name;
    if (k.rc == 0) {
      EXPECT_EQ(ReadText(dir.Path("core.bin")), k.file) << k.name;
    }
  }
}
