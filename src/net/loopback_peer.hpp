#pragma once
// Who holds the other end of a loopback TCP connection. Any user of the
// machine can listen on a loopback port, so a client that sends screenshots
// and questions to a loopback address first asks the kernel (sock_diag) which
// uid owns the server-side socket of the connection it actually made, and
// sends nothing unless that is this user, root or a system account. The
// listener cannot be checked before connecting instead: the port can change
// hands in between, and TCP has no SO_PEERCRED.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nelvo::net {

// 127.0.0.0/8, ::1 and 127.0.0.0/8 mapped into IPv6 (numeric addresses only).
bool is_loopback_address(std::string_view ip);

// This user, root, or a system account (below UID_MIN of /etc/login.defs,
// 1000 when it says nothing).
bool is_trusted_uid(uid_t uid);

// The uid that owns the server side of the TCP connection from `client` to
// `server`; nothing when the kernel does not know the connection. A
// connection the server has not accepted yet counts with its listener's owner.
std::optional<uid_t> tcp_server_uid(std::string_view server_ip, uint16_t server_port, std::string_view client_ip,
                                    uint16_t client_port);

// Nothing when the connection may carry data: the server is not on a
// loopback address, or its socket belongs to a trusted uid. Otherwise the
// text that says why nothing was sent; each refused address and port is
// logged once.
std::optional<std::string> refuse_untrusted_loopback(std::string_view server_ip, uint16_t server_port,
                                                     std::string_view client_ip, uint16_t client_port);

}  // namespace nelvo::net
