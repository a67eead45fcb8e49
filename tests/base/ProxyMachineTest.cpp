// The proxy URL and the handshake machines against a scripted peer: the
// cases the real proxies of ProxyHandshakeTest cannot serve (SOCKS5
// user/password, broken and unexpected replies, the stream's bytes behind a
// reply, every reply cut into single bytes).
#include "base/os/proxy/ProxyHandshake.h"

#include <kavra/TlsErrors.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavra::os {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes B(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

ProxyEndpoint Endpoint(const std::string& url) {
    std::string why;
    const auto endpoint = ProxyEndpoint::Parse(url, why);
    EXPECT_TRUE(endpoint) << why;
    return *endpoint;
}

// One exchange: what the machine must send, then what the proxy answers.
struct Step {
    Bytes expectSent;
    Bytes reply;
};

// Plays steps against the machine, each reply whole or one byte at a time;
// the progress after the last reply.
ProxyHandshake::Progress Play(ProxyHandshake& handshake, const std::vector<Step>& steps,
                              bool byteByByte) {
    for (const Step& step : steps) {
        EXPECT_EQ(handshake.Output(), step.expectSent);
        handshake.Sent(handshake.Output().size());
        if (byteByByte) {
            for (unsigned char byte : step.reply) {
                handshake.Received(&byte, 1);
            }
        } else {
            handshake.Received(step.reply.data(), step.reply.size());
        }
    }
    return handshake.State();
}

TEST(ProxyEndpoint, ReadsUrlsAndHidesThePassword) {
    const ProxyEndpoint socks = Endpoint("SOCKS5://al%40ice:p%3Aw@rd/x@[::1]:1080/");
    EXPECT_EQ(socks.Kind(), ProxyKind::Socks5);
    EXPECT_EQ(socks.Host(), "::1");
    EXPECT_EQ(socks.Port(), 1080);
    EXPECT_EQ(socks.User(), "al@ice");
    EXPECT_EQ(socks.Password(), "p:w@rd/x");
    EXPECT_EQ(socks.Describe(), "socks5://al%40ice:***@[::1]:1080");
    const ProxyEndpoint http = Endpoint("http://proxy.example_1:3128");
    EXPECT_FALSE(http.HasCredentials());
    EXPECT_EQ(http.Describe(), "http://proxy.example_1:3128");

    const std::vector<std::string> bad = {
        "proxy:3128",         "ftp://h:1",
        "http://h",           "http://h:0",
        "http://h:65536",     "http://h:12x",
        "http://::1:80",      "http://[::1:80",
        "http://[h]:80",      "http://h:80/path",
        "http://bad host:80", "http://u:se%2r@h:80",
        "http://:pw@h:80",    "http://a%3Ab:pw@h:80",
        "socks5://u@h:1080",
    };
    for (const std::string& url : bad) {
        std::string why;
        EXPECT_FALSE(ProxyEndpoint::Parse(url, why)) << url;
        EXPECT_EQ(why.rfind("bad proxy URL '", 0), 0u) << why;
        EXPECT_EQ(why.find("pw"), std::string::npos) << why;
        EXPECT_EQ(why.find("se%2r"), std::string::npos) << why;
    }
}

// User/password by RFC 1929, then CONNECT by name; the reply's bound
// address of each type is skipped, and what follows it is the stream's.
TEST(ProxyMachine, Socks5CredentialsAndTheBytesBehindTheReply) {
    const ProxyEndpoint proxy = Endpoint("socks5://alice:pa%00ss@127.0.0.1:1080");
    const Bytes connect = Join(B(std::string("\x05\x01\x00\x03\x0bserver.test", 16)), {0x1F, 0x90});
    const Bytes stream = {0xFF, 0xFF, 0x00, 0x05, 0x03};
    const std::vector<Bytes> bound = {
        Bytes{1, 10, 0, 0, 1, 0x12, 0x34},
        Join(B(std::string("\x03\x04name", 6)), {0, 80}),
        Join(Join(Bytes{4}, Bytes(16, 0xAB)), {0, 80}),
    };
    for (const Bytes& address : bound) {
        for (bool byteByByte : {false, true}) {
            auto handshake = ProxyHandshake::For(proxy, "server.test", 8080);
            const std::vector<Step> steps = {
                {{5, 2, 0, 2}, {5, 2}},
                {B(std::string("\x01\x05"
                               "alice\x05pa\0ss",
                               13)),
                 {1, 0}},
                {connect, Join(Join(Bytes{5, 0, 0}, address), stream)},
            };
            EXPECT_EQ(Play(*handshake, steps, byteByByte), ProxyHandshake::Progress::Done)
                << handshake->Detail();
            EXPECT_EQ(handshake->TakeLeftover(), stream);
        }
    }
}

TEST(ProxyMachine, Socks5FailuresHaveTheirCodes) {
    struct Case {
        std::string url;
        std::vector<Step> steps;
        int code;
        std::string inDetail;
    };
    const Bytes greetNone = {5, 1, 0};
    const Bytes greetBoth = {5, 2, 0, 2};
    const Bytes connect = Join(B(std::string("\x05\x01\x00\x03\x09"
                                             "127.0.0.1",
                                             14)),
                               {0, 7});
    const std::vector<Case> cases = {
        {"socks5://h:1",
         {{greetNone, {5, 0xFF}}},
         KAVRA_PROXY_AUTH_REQUIRED,
         "without authentication"},
        {"socks5://bob:secretpw@h:1",
         {{greetBoth, {5, 2}},
          {B(std::string("\x01\x03"
                         "bob\x08secretpw",
                         14)),
           {1, 1}}},
         KAVRA_PROXY_AUTH_REFUSED,
         "refused the credentials"},
        {"socks5://h:1",
         {{greetNone, {5, 0}}, {connect, {5, 5, 0, 1}}},
         KAVRA_PROXY_REFUSED,
         "127.0.0.1:7: reply 5, connection refused"},
        {"socks5://h:1",
         {{greetNone, B("HTTP/1.0 400 Bad Request\r\n")}},
         KAVRA_PROXY_MALFORMED,
         "HTTP"},
        {"socks5://h:1", {{greetNone, {5, 2}}}, KAVRA_PROXY_MALFORMED, "did not offer"},
        {"socks5://h:1", {{greetNone, {5, 0, 9}}}, KAVRA_PROXY_MALFORMED, "more than its reply"},
        {"socks5://h:1",
         {{greetNone, {5, 0}}, {connect, {5, 0, 0, 9, 0}}},
         KAVRA_PROXY_MALFORMED,
         "address type 9"},
    };
    for (const Case& c : cases) {
        auto handshake = ProxyHandshake::For(Endpoint(c.url), "127.0.0.1", 7);
        EXPECT_EQ(Play(*handshake, c.steps, false), ProxyHandshake::Progress::Failed) << c.inDetail;
        EXPECT_EQ(handshake->Error(), c.code) << handshake->Detail();
        EXPECT_NE(handshake->Detail().find(c.inDetail), std::string::npos) << handshake->Detail();
        EXPECT_EQ(handshake->Detail().find("secretpw"), std::string::npos) << handshake->Detail();
        EXPECT_TRUE(handshake->TakeLeftover().empty());
    }
}

TEST(ProxyMachine, HttpReplies) {
    const Bytes request = B("CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n"
                            "Proxy-Authorization: Basic dTpwOnc=\r\n\r\n");
    for (bool byteByByte : {false, true}) {
        auto handshake = ProxyHandshake::For(Endpoint("http://u:p%3Aw@h:1"), "::1", 443);
        const Bytes reply = B("HTTP/1.1 200 Connection established\nVia: x\r\n\r\n\xFF\xFF");
        EXPECT_EQ(Play(*handshake, {{request, reply}}, byteByByte), ProxyHandshake::Progress::Done);
        EXPECT_EQ(handshake->TakeLeftover(), B("\xFF\xFF"));
    }
    struct Case {
        std::string url;
        std::string reply;
        int code;
        std::string inDetail;
    };
    const std::vector<Case> cases = {
        {"http://h:1", "HTTP/1.0 407 Auth\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
         KAVRA_PROXY_AUTH_REQUIRED, "(it offers Basic)"},
        {"http://u:secretpw@h:1", "HTTP/1.0 407 Auth\r\nProxy-Authenticate: Negotiate\r\n\r\n",
         KAVRA_PROXY_AUTH_REFUSED, "(it offers Negotiate)"},
        {"http://h:1", "HTTP/1.1 403 Filtered\r\n\r\n", KAVRA_PROXY_REFUSED,
         "h:9: 'HTTP/1.1 403 Filtered'"},
        {"http://h:1", "HTTP/1.1 2x0 OK\r\n\r\n", KAVRA_PROXY_MALFORMED, "bad status line"},
        {"http://h:1", std::string("\x05\x00", 2), KAVRA_PROXY_MALFORMED, "not HTTP"},
        {"http://h:1", "HTTP/1.1 200 OK\r\n" + std::string(20000, 'x'), KAVRA_PROXY_MALFORMED,
         "longer than 16384"},
    };
    for (const Case& c : cases) {
        auto handshake = ProxyHandshake::For(Endpoint(c.url), "h", 9);
        handshake->Sent(handshake->Output().size());
        handshake->Received(c.reply.data(), c.reply.size());
        EXPECT_EQ(handshake->Error(), c.code) << handshake->Detail();
        EXPECT_NE(handshake->Detail().find(c.inDetail), std::string::npos) << handshake->Detail();
        EXPECT_EQ(handshake->Detail().find("secretpw"), std::string::npos) << handshake->Detail();
    }
}

TEST(ProxyMachine, TheDriverEndsAHandshakeThatIsNotOver) {
    auto closed = ProxyHandshake::For(Endpoint("http://h:1"), "h", 9);
    closed->Received("HTTP/1.1 200", 12);
    EXPECT_EQ(closed->PeerClosed(), ProxyHandshake::Progress::Failed);
    EXPECT_EQ(closed->Error(), KAVRA_PROXY_CLOSED_IN_HANDSHAKE);
    EXPECT_NE(closed->Detail().find("after 12 bytes"), std::string::npos) << closed->Detail();

    auto stalled = ProxyHandshake::For(Endpoint("socks5://h:1"), "h", 9);
    stalled->Sent(stalled->Output().size());
    EXPECT_EQ(stalled->TimedOut(), ProxyHandshake::Progress::Failed);
    EXPECT_EQ(stalled->Error(), KAVRA_PROXY_STALLED);
    EXPECT_NE(stalled->Detail().find("authentication method"), std::string::npos);

    // A name that would end the request line never reaches the proxy.
    auto injected = ProxyHandshake::For(Endpoint("http://h:1"), "h\r\nX-Evil: 1", 9);
    EXPECT_EQ(injected->Error(), KAVRA_PROXY_SETUP);
    EXPECT_TRUE(injected->Output().empty());
}

} // namespace
} // namespace kavra::os
