// Whether the host's clock is synchronised, as systemd's timedated tells it
// (`timedatectl show --property=NTPSynchronized --value`, "yes" or "no"; it
// reads the kernel's STA_UNSYNC flag, which the console's own system-call
// filter keeps it from reading). A board without a battery-backed clock can
// boot with a wrong time, and then every one-time code fails. The answer is
// kept for a minute, so a page that shows it runs the tool at most once a
// minute; while one call asks, the others take the answer kept.
#pragma once
#include <optional>

namespace host {

// true or false as timedated says; none when it cannot be asked or gave
// anything else.
std::optional<bool> ClockSynchronised();

}  // namespace host
