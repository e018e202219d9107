// nginx as the benchmarks' reference: the directives of its `http` block
// that a tuned deployment of static files sets, so that ours is measured
// against nginx at its best and not against its defaults (files sent with
// sendfile, headers and file start in one packet, open files and their
// sizes cached, a connection kept for any number of requests).
#pragma once

#include <string_view>

namespace velk::bench {

inline constexpr std::string_view kNginxTunedHttp =
    "  sendfile on;\n  tcp_nopush on;\n  open_file_cache max=1024 inactive=60s;\n  open_file_cache_valid 60s;\n"
    "  open_file_cache_errors on;\n  keepalive_requests 1000000;\n  keepalive_timeout 60s;\n";

}  // namespace velk::bench
