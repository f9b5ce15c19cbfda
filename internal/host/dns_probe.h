// Whether a DNS server answers on one of the board's addresses: one query
// over UDP (the root's name servers), with a short time limit. An answer
// counts when it is a DNS response to that query that does not refuse it;
// nothing listening (the port unreachable) or silence past the limit is no.
#pragma once
#include <chrono>
#include <string>

namespace host {

inline constexpr std::chrono::milliseconds kDNSProbeLimit{500};

bool AnswersDNS(const std::string& address, unsigned short port = 53,
                std::chrono::milliseconds limit = kDNSProbeLimit);

}  // namespace host
