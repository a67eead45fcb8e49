// The handshake machines against real proxies on loopback
// (support/ProxyPrograms.h). The test drives the machine over a plain
// connected socket and then sends frames both ways through the tunnel to a
// loopback target.
#include "base/os/proxy/ProxyHandshake.h"
#include "support/LoopbackServer.h"
#include "support/ProxyPrograms.h"
#include "support/Slowdown.h"
#include "support/TestSocket.h"

#include <kavra/TlsErrors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kavra::test {
namespace {

using namespace std::chrono_literals;
using os::ProxyHandshake;

const char* const PASSWORD = PROXY_PASSWORD;

// A connection to the proxy with the handshake run over it to its end.
struct Tunnel {
    net::Handle fd = net::INVALID_HANDLE;
    std::unique_ptr<ProxyHandshake> handshake;
    ~Tunnel() { net::Close(fd); }
};

std::unique_ptr<Tunnel> Open(const std::string& url, unsigned short proxyPort,
                             unsigned short target) {
    std::string why;
    const auto endpoint = os::ProxyEndpoint::Parse(url + std::to_string(proxyPort), why);
    EXPECT_TRUE(endpoint) << why;
    auto tunnel = std::make_unique<Tunnel>();
    tunnel->handshake = ProxyHandshake::For(*endpoint, "127.0.0.1", target);
    tunnel->fd = net::ConnectLoopback(proxyPort);
    ProxyHandshake& handshake = *tunnel->handshake;
    const auto deadline = std::chrono::steady_clock::now() + Patient(10s);
    while (handshake.State() == ProxyHandshake::Progress::Working) {
        const auto& out = handshake.Output();
        if (!out.empty()) {
            if (!net::SendAll(tunnel->fd, out.data(), out.size())) {
                handshake.PeerClosed();
            }
            handshake.Sent(out.size());
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (net::WaitReadable(tunnel->fd, static_cast<int>(left.count())) != 1) {
            handshake.TimedOut();
            break;
        }
        unsigned char buffer[512];
        int error = 0;
        const long n = net::Recv(tunnel->fd, buffer, sizeof buffer, error);
        if (n <= 0) {
            handshake.PeerClosed();
        } else {
            handshake.Received(buffer, static_cast<std::size_t>(n));
        }
    }
    EXPECT_EQ(handshake.Detail().find(PASSWORD), std::string::npos) << handshake.Detail();
    return tunnel;
}

// n bytes from fd, or fewer when they do not come in time.
std::vector<unsigned char> ReadSome(net::Handle fd, std::size_t n) {
    std::vector<unsigned char> got(n);
    std::size_t have = 0;
    while (have < n && net::WaitReadable(fd, static_cast<int>(Patient(5000ms).count())) == 1) {
        int error = 0;
        const long r = net::Recv(fd, got.data() + have, n - have, error);
        if (r <= 0) {
            break;
        }
        have += static_cast<std::size_t>(r);
    }
    got.resize(have);
    return got;
}

// Frames of every size class go both ways through the tunnel, byte for byte.
void ExpectFramesBothWays(Tunnel& tunnel, LoopbackServer& target) {
    ASSERT_EQ(tunnel.handshake->State(), ProxyHandshake::Progress::Done)
        << tunnel.handshake->Detail();
    ASSERT_TRUE(target.WaitForConnection(0, Patient(5000ms)));
    EXPECT_TRUE(tunnel.handshake->TakeLeftover().empty());
    for (std::size_t size : {1u, 700u, 8812u}) {
        std::vector<unsigned char> body(size);
        for (std::size_t i = 0; i < size; ++i) {
            body[i] = static_cast<unsigned char>(i * 7 + size);
        }
        const auto out = MakeFrame(body);
        ASSERT_TRUE(net::SendAll(tunnel.fd, out.data(), out.size()));
        EXPECT_EQ(target.Receive(0, out.size(), Patient(5000ms)), out);
        std::reverse(body.begin(), body.end());
        const auto back = MakeFrame(body);
        ASSERT_TRUE(target.Send(0, back));
        EXPECT_EQ(ReadSome(tunnel.fd, back.size()), back);
    }
}

#define START_OR_SKIP(proxy, start)                                                                \
    const auto proxy = start;                                                                      \
    if (!proxy->Why().empty()) {                                                                   \
        GTEST_SKIP() << proxy->Why();                                                              \
    }

TEST(ProxyHandshake, HttpConnectThroughTinyproxy) {
    START_OR_SKIP(proxy, StartTinyproxy(false));
    LoopbackServer target;
    ExpectFramesBothWays(*Open("http://127.0.0.1:", proxy->Port(), target.Port()), target);

    const unsigned short closed = FreePort();
    const auto refused = Open("http://127.0.0.1:", proxy->Port(), closed);
    EXPECT_EQ(refused->handshake->Error(), KAVRA_PROXY_REFUSED) << refused->handshake->Detail();
    EXPECT_NE(
        refused->handshake->Detail().find("127.0.0.1:" + std::to_string(closed) + ": 'HTTP/1."),
        std::string::npos)
        << refused->handshake->Detail();
}

TEST(ProxyHandshake, HttpBasicAuthenticationAtTinyproxy) {
    START_OR_SKIP(proxy, StartTinyproxy(true));
    LoopbackServer target;
    ExpectFramesBothWays(*Open(std::string("http://alice:") + PASSWORD + "@127.0.0.1:",
                               proxy->Port(), target.Port()),
                         target);
    const auto wrong = Open("http://alice:Pw-wrong@127.0.0.1:", proxy->Port(), target.Port());
    EXPECT_EQ(wrong->handshake->Error(), KAVRA_PROXY_AUTH_REFUSED) << wrong->handshake->Detail();
    EXPECT_EQ(wrong->handshake->Detail().find("Pw-wrong"), std::string::npos);
    const auto none = Open("http://127.0.0.1:", proxy->Port(), target.Port());
    EXPECT_EQ(none->handshake->Error(), KAVRA_PROXY_AUTH_REQUIRED) << none->handshake->Detail();
    EXPECT_NE(none->handshake->Detail().find("407"), std::string::npos)
        << none->handshake->Detail();
    EXPECT_EQ(target.ConnectionCount(), 1u);
}

TEST(ProxyHandshake, Socks5ThroughDante) {
    START_OR_SKIP(proxy, StartDante());
    LoopbackServer target;
    ExpectFramesBothWays(*Open("socks5://127.0.0.1:", proxy->Port(), target.Port()), target);

    const auto refused = Open("socks5://127.0.0.1:", proxy->Port(), FreePort());
    EXPECT_EQ(refused->handshake->Error(), KAVRA_PROXY_REFUSED) << refused->handshake->Detail();
    EXPECT_NE(refused->handshake->Detail().find("reply 5, connection refused"), std::string::npos)
        << refused->handshake->Detail();
}

} // namespace
} // namespace kavra::test
