#pragma once
// Origins that travel over a local stream socket instead of TCP: the program's
// own account service lives in its process and answers only on a Unix socket
// in the user's private runtime folder, so no other user and no browser page
// can reach it, and no process that holds a TCP port ever receives its traffic.
// The HTTP and websocket clients ask here for every request; nothing above
// `net` knows (the address check, the session's address and the websocket URL
// stay as they are).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nelvo::net {

// Requests whose origin equals `origin` ("http://127.0.0.1:48720"; its ws://
// twin included) go to `socket`. A later call for the same origin replaces it.
void route_origin_to_socket(const std::string& origin, std::filesystem::path socket);
void drop_origin_route(const std::string& origin);

// The socket for the URL's origin, if it is routed. A URL that does not parse
// is not routed.
std::optional<std::filesystem::path> socket_for_url(std::string_view url);

}  // namespace nelvo::net
