// loginredirect's request reader, response and reply rewrite; conflicttip's
// page texts, request path, report and TCP reply header.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "login_redirect.h"
#include "login_tip.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24); p[1] = (uint8_t)(v >> 16); p[2] = (uint8_t)(v >> 8); p[3] = (uint8_t)v;
}

// Passes the bytes without the string's terminating zero, as a packet would hold them, so the
// matcher has to rely on the length alone.
int matches(const RedirectNames &n, const std::string &req) {
  Bytes *heap = new Bytes(req.begin(), req.end());  // exactly sized: ASan sees over-reads
  int r = lr_request_matches(&n, heap->data(), heap->size());
  delete heap;
  return r;
}

TEST(RedirectRequest, Table) {
  RedirectNames n;
  ASSERT_EQ(lr_names_init(&n, LR_NAME), 0);
  EXPECT_STREQ(n.text[1], "www." LR_NAME);
  const std::string host = std::string("Host: ") + LR_NAME + "\r\n";
  // Here want is 1 for a match. The right host is not enough: the path "/index.html" and version
  // 1.0 are turned down, the header name is compared with its case, and both lines must be
  // complete.
  struct Case {
    std::string req;
    int want;
  } cases[] = {
      {"GET / HTTP/1.1\r\n" + host + "\r\n", 1},
      {"GET /webpages/login.html HTTP/1.1\r\nUser-Agent: x\r\n" + host + "\r\n", 1},
      {"GET / HTTP/1.1\r\nHost: www." LR_NAME "\r\n\r\n", 1},
      {"GET /index.html HTTP/1.1\r\n" + host, 0},
      {"GET / HTTP/1.1\r\nHost: 192.168.0.1\r\n", 0},
      {"GET / HTTP/1.1\r\nhost: " LR_NAME "\r\n", 0},
      {"GET / HTTP/1.0\r\n" + host, 0},
      {"GET / HTTP/1.1", 0},                               // request line without an end
      {"GET / HTTP/1.1\r\nHost: " LR_NAME, 0},              // host line without an end
      {"GET / HTTP/1.1\r\nHost: " LR_NAME "x\r\n", 0},
      {"GET /" + std::string(300, 'a') + " HTTP/1.1\r\n" + host, 0},
      {"", 0},
      {"\r\n", 0},
  };
  for (auto &c : cases) EXPECT_EQ(matches(n, c.req), c.want) << c.req;
}

TEST(RedirectRequest, NamesAreCutToTheirSlot) {
  RedirectNames n;
  EXPECT_EQ(lr_names_init(&n, "router..lan"), -1);
  ASSERT_EQ(lr_names_init(&n, (std::string(40, 'a') + "." + std::string(30, 'b')).c_str()), 0);
  EXPECT_EQ(strlen(n.text[0]), 63u);
  EXPECT_EQ(strlen(n.text[1]), 63u);
  EXPECT_EQ(n.wire_len[0], 64);
}

TEST(RedirectResponse, TextAndCut) {
  static char out[LR_RESPONSE_MAX + 1];
  size_t len = lr_build_response(out, "http://r/x");
  std::string body =
      "<html><head></head><body><script type=\"text/javascript\" language=\"javascript\">"
      "location.href=\"http://r/x\";</script></body></html>";
  EXPECT_EQ(std::string(out, len),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-type: text/html\r\nContent-length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  // a huge url: body capped at 1022, response at 2048
  std::string url(3000, 'u');
  len = lr_build_response(out, url.c_str());
  EXPECT_LE(len, (size_t)LR_RESPONSE_MAX);
  EXPECT_NE(std::string(out, len).find("Content-length: 1022\r\n"), std::string::npos);
  // The result is the smaller of the total length and the header length plus 1022: 10 + 1022 =
  // 1032 is below 2000, whereas 500 fits already and 5000 + 1022 exceeds the total.
  EXPECT_EQ(lr_response_cut(2000, 10), 1032u);
  EXPECT_EQ(lr_response_cut(500, 10), 500u);
  EXPECT_EQ(lr_response_cut(2000, 5000), 2000u);
}

TEST(RedirectReply, RewriteOfTheCopiedRequest) {
  // IPv4 with 4 option bytes, then a TCP header (already cut to 20), then the response
  const char resp[] = "HTTP/1.1 200 OK\r\n\r\nx";
  size_t rlen = sizeof(resp) - 1;
  Bytes pkt(24 + 20 + rlen, 0);
  uint8_t *ip = pkt.data(), *tcp = ip + 24;
  // Version 4 with a header of 6 words, so the TCP header starts at byte 24.
  ip[0] = 0x46;
  ip[8] = 64;
  ip[9] = 6;
  inet_pton(AF_INET, "192.168.1.10", ip + 12);
  inet_pton(AF_INET, "192.168.1.1", ip + 16);
  tcp[0] = 0xC3; tcp[1] = 0x50; tcp[2] = 0; tcp[3] = 80;
  put32(tcp + 4, 0xFFFFFFF0u);  // sequence number wraps with the payload
  put32(tcp + 8, 777);
  // This still claims 8 words although the buffer holds 20 header bytes. The reply must set 5, or
  // the start of the response would be read as options.
  tcp[12] = 0x80;          // the request had 12 option bytes
  tcp[13] = 0xC0 | 0x18;   // CWR ECE PSH ACK
  tcp[14] = 0x01;
  memcpy(tcp + 20, resp, rlen);
  // The arguments are the IP header length, the payload length of the client's request and the
  // length of the response. The request's 100 bytes matter just for the acknowledgement number.
  lr_make_reply(ip, 24, 100, rlen);
  EXPECT_EQ(be16(ip + 2), 24 + 20 + rlen);
  char s[16], d[16];
  inet_ntop(AF_INET, ip + 12, s, sizeof(s));
  inet_ntop(AF_INET, ip + 16, d, sizeof(d));
  EXPECT_STREQ(s, "192.168.1.1");
  EXPECT_STREQ(d, "192.168.1.10");
  // Summed with its checksum in place, a valid header gives 0.
  EXPECT_EQ(login_ip_csum(ip, 24), 0) << "header checksum verifies";
  EXPECT_EQ(be16(tcp), 80);
  EXPECT_EQ(be16(tcp + 2), 0xC350);
  EXPECT_EQ(be32(tcp + 4), 777u);
  // The acknowledgement covers the request's 100 bytes, modulo 2^32: 0xFFFFFFF0 + 100 wraps to
  // 0x54.
  EXPECT_EQ(be32(tcp + 8), 0xFFFFFFF0u + 100);
  EXPECT_EQ(tcp[12] >> 4, 5) << "no options, so no stale timestamp";
  // PSH is cleared and FIN set beside ACK, so the response also closes the connection; the two ECN
  // bits stay as they were.
  EXPECT_EQ(tcp[13], 0xC0 | 0x11);
  EXPECT_EQ(tcp[14], 0x01) << "window kept";
  uint16_t c = be16(tcp + 16);
  // The checksum is computed over a zero checksum field, so the stored value is saved first and
  // the field cleared before recomputing.
  tcp[16] = tcp[17] = 0;
  EXPECT_EQ(login_csum(ip, tcp, rlen), c);
}

TEST(TipPage, TextsAndCut) {
  char header[TIP_HEADER_SIZE], body[TIP_BODY_SIZE];
  size_t hlen;
  size_t blen = tip_page_build(header, body, "routerlogin.lan", "/tip.html", &hlen);
  EXPECT_EQ(strlen(body), blen);
  EXPECT_NE(std::string(body).find("window.location.href = \"http://routerlogin.lan/tip.html\";"),
            std::string::npos);
  EXPECT_EQ(std::string(header, hlen), "HTTP/1.1 503 Service Unavailable\r\nConnection: Close\r\n"
                                       "Content-Type: text/html\r\nContent-Length: " +
                                           std::to_string(blen) + "\r\n\r\n");
  std::string huge(5000, 'p');
  blen = tip_page_build(header, body, huge.c_str(), huge.c_str(), &hlen);
  // The body is cut one short of its buffer to leave room for the terminating zero, and the
  // Content-Length must state the cut size, not the intended one.
  EXPECT_EQ(blen, (size_t)TIP_BODY_SIZE - 1);
  EXPECT_NE(std::string(header, hlen).find("Content-Length: 1023\r\n"), std::string::npos);
}

TEST(TipPath, Table) {
  // Anything starting with "GET" gives 0, and a path that cannot be read falls back to "/". In the
  // 122-letter row, 4 + 1 + 122 = 127 characters come before the space, making it the 128th and
  // last one looked at.
  struct Case {
    std::string req;
    int rc;
    std::string path;
  } cases[] = {
      {"GET /setup HTTP/1.1\r\n", 0, "/setup"},
      {"GET / HTTP/1.1\r\n", 0, "/"},
      {"GET /" + std::string(200, 'a') + " HTTP/1.1\r\n", 0, "/"},  // no space within 128
      {"GET /" + std::string(122, 'a') + " HTTP/1.1", 0, "/" + std::string(122, 'a')},
      {"GET /x\nHost: y z", 0, "/"},  // newline first
      {"GET /unfinished", 0, "/"},
      {"GET", 0, "/"},
      {"POST /setup HTTP/1.1\r\n", -1, ""},
      {"GE", -1, ""},
      {"", -1, ""},
  };
  for (auto &c : cases) {
    Bytes *heap = new Bytes(c.req.begin(), c.req.end());
    // The preset text makes a path that was never written differ from the fallback "/".
    char path[TIP_PATH_SIZE] = "unset";
    EXPECT_EQ(tip_request_path(heap->data(), heap->size(), path), c.rc) << c.req;
    if (c.rc == 0) {
      EXPECT_EQ(std::string(path), c.path) << c.req;
    }
    delete heap;
  }
}

TEST(TipReport, Lines) {
  char out[TIP_REPORT_SIZE];
  size_t n = tip_report(out, 0, "", 0);
  EXPECT_EQ(std::string(out, n), "0.0.0.0  fail\r\n");
  // The address is a number in host order with the first octet on top: 0xC0A801FA is
  // 192.168.1.250. The last argument selects the word, 0 giving "fail" and 3 or 4 "success"; an
  // empty path leaves two spaces in a row.
  n = tip_report(out, 0xC0A801FA, "/setup", 3);
  EXPECT_EQ(std::string(out, n), "192.168.1.250 /setup success\r\n");
  n = tip_report(out, 0x01020304, "/", 4);
  EXPECT_EQ(std::string(out, n), "1.2.3.4 / success\r\n");
}

TEST(TipReply, PageAndFinalAck) {
  uint8_t client[32] = {0xC3, 0x50, 0, 80};
  put32(client + 4, 1000);   // seq
  put32(client + 8, 5000);   // ack
  client[12] = 0x80;         // 32-byte header
  client[13] = 0x18;         // PSH ACK
  for (int i = 20; i < 32; i++) client[i] = 8;  // a timestamp, say
  uint8_t out[32];
  // A filler pattern, so that fields the reply leaves unwritten do not pass for zeros.
  memset(out, 0xEE, sizeof(out));
  // Takes the client's header length of 32 and its 77 payload bytes. The sequence number is the
  // client's acknowledgement, 5000, and the new acknowledgement is 1000 + 77 = 1077.
  tip_tcp_reply(out, client, 32, 77, false);
  EXPECT_EQ(be16(out), 80);
  EXPECT_EQ(be16(out + 2), 0xC350);
  EXPECT_EQ(be32(out + 4), 5000u);
  EXPECT_EQ(be32(out + 8), 1077u);
  EXPECT_EQ(out[12], 0x80);
  EXPECT_EQ(out[13], 0x19) << "FIN added";
  EXPECT_EQ(be16(out + 14), TIP_WINDOW);
  EXPECT_EQ(be16(out + 16), 0);
  // Option kind 1 is a no-operation. Filling all 12 bytes keeps the header at 32 bytes without
  // echoing the client's timestamp.
  EXPECT_EQ(Bytes(out + 20, out + 32), Bytes(12, 1)) << "options become no-operations";

  client[13] = 0x11;  // the client's FIN ACK
  tip_tcp_reply(out, client, 32, 0, true);
  EXPECT_EQ(out[13], 0x10) << "FIN cleared, ACK set";
  // A FIN takes up one sequence number although it carries no data, so 1000 + 0 + 1 is
  // acknowledged.
  EXPECT_EQ(be32(out + 8), 1001u) << "the FIN counts one";
}

}  // namespace
