// The client through proxies, end to end: tinyproxy (HTTP CONNECT, with and
// without Basic authentication) and dante (SOCKS5) from
// support/ProxyPrograms.h, and for what dante cannot serve without system
// accounts (user/password) a SOCKS5 peer the test plays itself. Frames cross
// byte for byte both ways, TLS inside the tunnel checks the target's name,
// each way a proxy fails is a failed, counted connect with its own code and a
// detail without the password, and a tunnel that breaks (the target resets,
// the proxy dies) is made again with every PDU accounted for.
#include "ReliabilityUtil.h"
#include "support/ProxyPrograms.h"
#include "support/TlsPeers.h"

#include <kavra/TlsErrors.h>
#include <kavra/base/CSocket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kavra::test {
namespace {

using std::chrono::milliseconds;

// Keeps received PDUs and the detail of each failed connect attempt.
class ProxiedClient : public KeepingClient {
public:
    ~ProxiedClient() override { Destroy(); }
    std::vector<std::string> FailureDetails() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_details;
    }

protected:
    void OnSocketConnect(int error) override {
        if (error != 0) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_details.push_back(GetSocket()->GetLastErrorDetail());
        }
        KeepingClient::OnSocketConnect(error);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_details;
};

CServerStatus Through(const std::string& proxy, const std::string& host, unsigned short port,
                      unsigned int timeoutMs = 3000) {
    CServerStatus server(host, port);
    std::string why;
    EXPECT_EQ(server.SetProxy(proxy, &why), 0) << why;
    server.SetBackoff(20, 200);
    server.SetConnectTimeoutMs(timeoutMs);
    return server;
}

// Frames of every size class both ways through the client's tunnel to srv's
// connection index, byte for byte.
void ExpectFramesBothWays(ProxiedClient& client, LoopbackServer& srv, std::size_t index) {
    for (std::size_t size : {1u, 700u, 8812u}) {
        const Bytes out = Pattern(size, static_cast<unsigned int>(size));
        ASSERT_EQ(client.SendPdu(out.data(), static_cast<unsigned int>(size)), 0);
        EXPECT_EQ(ReadFrame(srv, index), out);
        const Bytes back = Pattern(size, static_cast<unsigned int>(size) + 1);
        ASSERT_TRUE(srv.Send(index, FrameBytes(back)));
        EXPECT_EQ(TakeBody(client), back);
    }
}

#define START_OR_SKIP(proxy, start)                                                                \
    auto proxy = start;                                                                            \
    if (!proxy->Why().empty()) {                                                                   \
        GTEST_SKIP() << proxy->Why();                                                              \
    }

std::string Url(const std::string& scheme, unsigned short port, const std::string& user = "") {
    return scheme + "://" + user + "127.0.0.1:" + std::to_string(port);
}

TEST(ThroughProxy, HttpConnectAtTinyproxyWithAndWithoutBasicAuthentication) {
    for (const bool auth : {false, true}) {
        START_OR_SKIP(proxy, StartTinyproxy(auth));
        LoopbackServer srv;
        const std::string user = auth ? std::string("alice:") + PROXY_PASSWORD + "@" : "";
        CServerStatus server = Through(Url("http", proxy->Port(), user), "127.0.0.1", srv.Port());
        ProxiedClient client;
        ASSERT_EQ(client.SetSocket(nullptr, 0, &server), 1)
            << client.GetSocket()->GetLastErrorDetail();
        ASSERT_EQ(client.Create(), 1);
        ASSERT_TRUE(srv.WaitForConnection(0, kSoon));
        ExpectFramesBothWays(client, srv, 0);
    }
}

TEST(ThroughProxy, Socks5AtDanteWhichResolvesTheTargetsName) {
    START_OR_SKIP(proxy, StartDante());
    LoopbackServer srv;
    // "localhost" is the proxy's to resolve: kavra sends the name.
    CServerStatus server = Through(Url("socks5", proxy->Port()), "localhost", srv.Port());
    ProxiedClient client;
    ASSERT_EQ(client.SetSocket(nullptr, 0, &server), 1) << client.GetSocket()->GetLastErrorDetail();
    ASSERT_EQ(client.Create(), 1);
    ASSERT_TRUE(srv.WaitForConnection(0, kSoon));
    ExpectFramesBothWays(client, srv, 0);
}

// The test as a SOCKS5 proxy that asks for user/password and then is the
// target itself: it checks each request byte for byte and sends a frame in
// the same write as its CONNECT reply, which the client must not lose.
TEST(ThroughProxy, Socks5UserPasswordAndBytesBehindTheReply) {
    LoopbackServer peer;
    const std::string user = "bob";
    const std::string password = "p@ss:w0rd";
    const Bytes first = Pattern(300, 9);
    std::atomic<bool> scriptOk{false};
    std::thread script([&] {
        if (!peer.WaitForConnection(0, kSoon) || peer.Receive(0, 4, kSoon) != Bytes{5, 2, 0, 2} ||
            !peer.Send(0, Bytes{5, 2})) {
            return;
        }
        Bytes auth{1, static_cast<unsigned char>(user.size())};
        auth.insert(auth.end(), user.begin(), user.end());
        auth.push_back(static_cast<unsigned char>(password.size()));
        auth.insert(auth.end(), password.begin(), password.end());
        const std::string name = "kavra.example";
        Bytes connect{5, 1, 0, 3, static_cast<unsigned char>(name.size())};
        connect.insert(connect.end(), name.begin(), name.end());
        connect.insert(connect.end(), {0x1B, 0xC6}); // port 7110
        if (peer.Receive(0, auth.size(), kSoon) != auth || !peer.Send(0, Bytes{1, 0}) ||
            peer.Receive(0, connect.size(), kSoon) != connect) {
            return;
        }
        scriptOk =
            peer.Send(0, Concat({Bytes{5, 0, 0, 1, 127, 0, 0, 1, 0x1B, 0xC6}, FrameBytes(first)}));
    });
    CServerStatus server =
        Through("socks5://bob:p%40ss%3Aw0rd@127.0.0.1:" + std::to_string(peer.Port()),
                "kavra.example", 7110);
    ProxiedClient client;
    const int connected = client.SetSocket(nullptr, 0, &server);
    script.join();
    ASSERT_TRUE(scriptOk.load());
    ASSERT_EQ(connected, 1) << client.GetSocket()->GetLastErrorDetail();
    ASSERT_EQ(client.Create(), 1);
    EXPECT_EQ(TakeBody(client), first);
    ExpectFramesBothWays(client, peer, 0);
}

TEST(ThroughProxy, TlsInsideVerifiesTheTargetsNameNotTheProxys) {
    const std::string openssl = FindOpenSsl();
    if (openssl.empty()) {
        GTEST_SKIP() << "no openssl program";
    }
    kavra::TlsOptions probe;
    probe.SetEnabled(true);
    if (CServerStatus().SetTls(probe) == KAVRA_TLS_NOT_BUILT) {
        GTEST_SKIP() << "this build has no TLS";
    }
    START_OR_SKIP(proxy, StartTinyproxy(false));
    TestCertificates certs(openssl);
    ASSERT_TRUE(certs.Ready()) << certs.Why();
    kavra::TlsOptions tls;
    tls.SetEnabled(true);
    tls.SetCaFile(certs.Ca());

    // The proxy is 127.0.0.1; the target's name is localhost, which the
    // certificate carries: its echo reverses a line, so the body is built
    // for the reversed bytes to be a frame again.
    OpenSslServer good(openssl, certs.Good());
    ASSERT_NE(good.Port(), 0) << good.Output();
    CServerStatus server = Through(Url("http", proxy->Port()), "localhost", good.Port());
    ASSERT_EQ(server.SetTls(tls), 0);
    ProxiedClient client;
    ASSERT_EQ(client.SetSocket(nullptr, 0, &server), 1) << client.GetSocket()->GetLastErrorDetail();
    ASSERT_EQ(client.Create(), 1);
    EXPECT_TRUE(client.GetStats().encrypted);
    Bytes tail(49);
    for (std::size_t i = 0; i < tail.size(); ++i) {
        tail[i] = static_cast<unsigned char>('a' + i % 26);
    }
    Bytes line = Concat({HeaderBytes(64), tail});
    std::reverse(line.begin(), line.end());
    line.push_back('\n');
    ASSERT_EQ(client.SendPdu(line.data(), 64), 0);
    EXPECT_EQ(TakeBody(client), Concat({tail,
                                        [] {
                                            Bytes h = HeaderBytes(64);
                                            std::reverse(h.begin(), h.end());
                                            return h;
                                        }(),
                                        Bytes{'\n'}}));
    client.Destroy();

    // A certificate for other names: refused for the target's name.
    OpenSslServer other(openssl, certs.OtherName());
    ASSERT_NE(other.Port(), 0) << other.Output();
    CServerStatus wrong = Through(Url("http", proxy->Port()), "localhost", other.Port());
    ASSERT_EQ(wrong.SetTls(tls), 0);
    ProxiedClient refused;
    EXPECT_EQ(refused.SetSocket(nullptr, 0, &wrong), 0);
    EXPECT_EQ(refused.GetSocket()->GetLastError(), KAVRA_TLS_NAME_MISMATCH);
    EXPECT_NE(refused.GetSocket()->GetLastErrorDetail().find("not for localhost"),
              std::string::npos)
        << refused.GetSocket()->GetLastErrorDetail();
}

// A peer that plays a broken proxy: what it does with connection index.
using ProxyScript = std::function<void(LoopbackServer&, std::size_t index)>;

struct FailureCase {
    const char* name;
    int code;
    // Text the detail must hold.
    std::string detailHas;
};

// The client's connect attempts through a broken proxy: each a failure
// with the code, counted and retried, and no detail holds the password.
void ExpectFailures(const std::string& proxyUrl, unsigned short target, const FailureCase& c,
                    unsigned int timeoutMs = 3000) {
    SCOPED_TRACE(c.name);
    CServerStatus server = Through(proxyUrl, "127.0.0.1", target, timeoutMs);
    ProxiedClient client;
    EXPECT_EQ(client.SetSocket(nullptr, 0, &server), 0);
    EXPECT_EQ(client.GetSocket()->GetLastError(), c.code)
        << client.GetSocket()->GetLastErrorDetail();
    ASSERT_EQ(client.Create(), 1);
    ASSERT_TRUE(WaitUntil([&] { return client.GetStats().connectFailures >= 3; },
                          Patient(milliseconds(10 * timeoutMs))));
    const ConnectionStats stats = client.GetStats();
    EXPECT_EQ(stats.lastConnectError, static_cast<std::uint64_t>(c.code));
    EXPECT_FALSE(stats.connected);
    const auto details = client.FailureDetails();
    ASSERT_FALSE(details.empty());
    for (const std::string& detail : details) {
        EXPECT_NE(detail.find(c.detailHas), std::string::npos) << detail;
        EXPECT_EQ(detail.find(PROXY_PASSWORD), std::string::npos) << detail;
    }
}

// A loopback peer that runs script on every connection a client makes.
class ScriptedProxy {
public:
    explicit ScriptedProxy(ProxyScript script) : m_script(std::move(script)) {
        m_thread = std::thread([this] {
            for (std::size_t i = 0; !m_stop.load(); ++i) {
                while (!m_stop.load() && !m_server.WaitForConnection(i, milliseconds(50))) {
                }
                if (!m_stop.load()) {
                    m_script(m_server, i);
                }
            }
        });
    }
    ~ScriptedProxy() {
        m_stop = true;
        m_thread.join();
    }
    unsigned short Port() const { return m_server.Port(); }

private:
    ProxyScript m_script;
    LoopbackServer m_server;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(ThroughProxy, EachFailureHasItsCodeAndIsCountedAndRetried) {
    const std::string credentials = std::string("alice:") + PROXY_PASSWORD + "@";
    const unsigned short nobody = FreePort();
    ExpectFailures(Url("http", nobody, credentials), 9,
                   {"unreachable", KAVRA_PROXY_UNREACHABLE,
                    "proxy 127.0.0.1:" + std::to_string(nobody) + " cannot be reached"});

    {
        ScriptedProxy closes([](LoopbackServer& s, std::size_t i) { s.CloseConnection(i); });
        ExpectFailures(Url("socks5", closes.Port(), credentials), 9,
                       {"closes", KAVRA_PROXY_CLOSED_IN_HANDSHAKE, "closed the connection"});
    }
    {
        ScriptedProxy stalls([](LoopbackServer&, std::size_t) {});
        ExpectFailures(Url("http", stalls.Port(), credentials), 9,
                       {"stalls", KAVRA_PROXY_STALLED, "in time"}, 300);
    }
    {
        ScriptedProxy speaksSsh([](LoopbackServer& s, std::size_t i) {
            const std::string banner = "SSH-2.0-OpenSSH_9.2\r\n";
            s.Send(i, banner.data(), banner.size());
        });
        ExpectFailures(Url("http", speaksSsh.Port(), credentials), 9,
                       {"malformed", KAVRA_PROXY_MALFORMED, "not HTTP"});
    }

    auto tinyproxy = StartTinyproxy(true);
    if (!tinyproxy->Why().empty()) {
        GTEST_SKIP() << tinyproxy->Why();
    }
    LoopbackServer srv;
    ExpectFailures(Url("http", tinyproxy->Port()), srv.Port(),
                   {"required", KAVRA_PROXY_AUTH_REQUIRED, "407"});
    ExpectFailures(Url("http", tinyproxy->Port(), "alice:Pw-wrong@"), srv.Port(),
                   {"refused credentials", KAVRA_PROXY_AUTH_REFUSED, "refused the credentials"});
    const unsigned short closed = FreePort();
    ExpectFailures(
        Url("http", tinyproxy->Port(), credentials), closed,
        {"refused", KAVRA_PROXY_REFUSED, "127.0.0.1:" + std::to_string(closed) + ": 'HTTP/1."});
    EXPECT_EQ(srv.ConnectionCount(), 0u);
}

TEST(ThroughProxy, ABadUrlIsRefusedWhenSetWithoutShowingThePassword) {
    CServerStatus server("127.0.0.1", 9);
    std::string why;
    EXPECT_EQ(server.SetProxy(std::string("ftp://alice:") + PROXY_PASSWORD + "@127.0.0.1:21", &why),
              KAVRA_PROXY_SETUP);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(why.find(PROXY_PASSWORD), std::string::npos) << why;
    EXPECT_EQ(server.GetProxy(), "");
    CSocket socket;
    EXPECT_EQ(socket.SetProxy("socks5://127.0.0.1"), KAVRA_PROXY_SETUP);
    // Never around the proxy: the connect fails before any connection.
    LoopbackServer srv;
    EXPECT_EQ(socket.Connect("127.0.0.1", srv.Port(), 1000), 0);
    EXPECT_EQ(socket.GetLastError(), KAVRA_PROXY_SETUP);
    EXPECT_EQ(srv.ConnectionCount(), 0u);
}

// The strict parse of what the target got on one connection, carried over
// the connections in order.
void ExpectNumberedFrames(const Bytes& wire, std::int64_t& last, std::size_t& frames) {
    EXPECT_TRUE(ParseConnection(wire, true, last, frames));
}

TEST(ThroughProxy, TunnelsBrokenByTheTargetAndByTheProxyAreMadeAgainWithEveryPduAccountedFor) {
    START_OR_SKIP(proxy, StartTinyproxy(false));
    const unsigned short proxyPort = proxy->Port();
    LoopbackServer srv;
    CServerStatus server = Through(Url("http", proxyPort), "127.0.0.1", srv.Port());
    server.SetReconnect(true);
    ProxiedClient client;
    client.SetHoldWhileDisconnected(true);
    // Bounds what the sender queues while the tunnel is down.
    client.SetSendQueueLimit(64);
    ASSERT_EQ(client.SetSocket(nullptr, 0, &server), 1);
    ASSERT_EQ(client.Create(), 1);

    std::atomic<std::uint32_t> next{0};
    std::jthread sender([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            const std::uint32_t number = next.load();
            const Bytes body = Numbered(number, SizeOf(number));
            if (client.SendPdu(body.data(), static_cast<unsigned int>(body.size())) == 0) {
                next.store(number + 1);
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::int64_t last = -1;
    std::size_t frames = 0;
    // The target resets inside the stream: tinyproxy ends the tunnel.
    ASSERT_TRUE(srv.WaitForConnection(0, kSoon));
    ExpectNumberedFrames(srv.Receive(0, 50000, kSoon), last, frames);
    srv.ResetConnection(0);
    // The next tunnel; then the proxy itself goes, and comes back (unless
    // it runs outside the test, as under Wine).
    ASSERT_TRUE(srv.WaitForConnection(1, kSoon));
    std::size_t tunnel = 1;
    if (!proxy->External()) {
        ExpectNumberedFrames(srv.Receive(1, 50000, kSoon), last, frames);
        proxy.reset();
        proxy = StartTinyproxy(false, proxyPort);
        ASSERT_TRUE(proxy->Why().empty()) << proxy->Why();
        ASSERT_TRUE(srv.WaitForConnection(++tunnel, kSoon));
    }
    sender.request_stop();
    sender.join();
    // The last PDU goes after all others: once it arrives, everything
    // accepted went or is counted.
    const std::uint32_t final = next.load();
    const Bytes body = Numbered(final, SizeOf(final));
    // The queue may be full yet: the PDU goes as soon as there is room.
    ASSERT_TRUE(WaitUntil(
        [&] { return client.SendPdu(body.data(), static_cast<unsigned int>(body.size())) == 0; }));
    while (last != static_cast<std::int64_t>(final)) {
        const std::optional<Bytes> got = ReadFrame(srv, tunnel);
        // A reconnection can reach the old proxy while it goes down: the
        // tunnel it makes ends at once, and the client makes the next one.
        if (!got && srv.WaitForClientClose(tunnel, milliseconds(0)) &&
            srv.WaitForConnection(tunnel + 1, kSoon)) {
            ++tunnel;
            continue;
        }
        ASSERT_TRUE(got) << "frame " << final << " did not arrive";
        const Bytes frame = FrameBytes(*got);
        ASSERT_TRUE(ParseConnection(frame, false, last, frames));
    }
    const ConnectionStats stats = client.GetStats();
    EXPECT_TRUE(SendAccountingHolds(stats));
    EXPECT_EQ(stats.pdusAccepted, final + 1u);
    EXPECT_LE(frames, stats.framesSent);
    EXPECT_GE(stats.reconnections, tunnel);
    EXPECT_EQ(stats.badHeaders, 0u);
}

} // namespace
} // namespace kavra::test
