#pragma once
// Whether something accepts TCP connections at an address: a non-blocking connect waited on for at most
// `timeout`, the socket closed at once, nothing sent.
#include <chrono>
#include <string>

namespace quillmar::platform {

// `address` is "a.b.c.d:port". A refusal, a time-out, an unparsable address or any other error answer false.
bool tcp_port_accepts(const std::string& address, std::chrono::milliseconds timeout);

}  // namespace quillmar::platform
