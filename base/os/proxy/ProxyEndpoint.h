// A proxy that connections go through, as read from its URL:
// http://[user:password@]host:port (HTTP CONNECT, Basic authentication) or
// socks5://[user:password@]host:port (RFC 1928, user/password by RFC 1929).
// The host is a name, an IPv4 address or an IPv6 address in brackets; user
// and password may carry any byte percent-encoded (%40 for '@').
//
// The credentials stay inside: Describe() and every error text show at most
// the user name, never the password, so both are safe to log.
//
// A value; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavra::os {

enum class ProxyKind { Http, Socks5 };

class ProxyEndpoint {
public:
    // The endpoint, or nothing with why set to a text that names the fault
    // and shows the URL with its credentials hidden.
    static std::optional<ProxyEndpoint> Parse(std::string_view url, std::string& why);

    ProxyKind Kind() const { return m_kind; }
    const std::string& Host() const { return m_host; }
    unsigned short Port() const { return m_port; }
    bool HasCredentials() const { return m_hasCredentials; }
    const std::string& User() const { return m_user; }
    const std::string& Password() const { return m_password; }

    // "host:port" ("[::1]:port" for IPv6), for texts that name the proxy.
    std::string HostPort() const;
    // The URL for logs: "socks5://user:***@host:port", without credentials
    // "http://host:port".
    std::string Describe() const;

private:
    ProxyEndpoint() = default;

    ProxyKind m_kind = ProxyKind::Http;
    std::string m_host;
    unsigned short m_port = 0;
    bool m_hasCredentials = false;
    std::string m_user;
    std::string m_password;
};

// host:port for a request line or a text, with an IPv6 address in brackets.
std::string JoinHostPort(const std::string& host, unsigned short port);

} // namespace kavra::os
