// What dev and test builds carry beside the console's routes: a wall clock
// that tests move, so that expiry dates, periods and link lifetimes are
// tested without waiting for them.
#include <charconv>
#include <string>

#include "handlers/mode/mode_routes.h"
#include "internal/tunnel/minute_tasks.h"
#include "lib/log/log.h"
#include "lib/time/time.h"

namespace handlers {

namespace {

// POST /test/clock, shift=<seconds>: from now on the wall clock reads the
// system's plus that many seconds (negative moves it back, 0 puts it back),
// then the minute tasks run once, as if the minute had come. From loopback
// only; GET gives the shift in force.
void TestClock(lib::http::ResponseWriter& w, lib::http::Request& r) {
  if (!lib::http::IsLoopbackAddress(r.RemoteIP())) return lib::http::Error(w, "404 page not found", 404);
  if (r.method == "POST") {
    std::string text = r.PostFormValue("shift");
    int64_t shift = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), shift);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
      return lib::http::Error(w, "shift: not a whole number of seconds", 400);
    }
    lib::SetClockShift(shift);
    lib::log::Printf("test clock: shifted by {} s", shift);
    tunnel::RunMinuteTasks();
  } else if (r.method != "GET") {
    return lib::http::Error(w, "405 method not allowed", 405);
  }
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(std::to_string(lib::ClockShift()) + "\n");
}

}  // namespace

void ModeRoutes(lib::http::Router& rtr) { rtr.Handle("/test/clock", TestClock); }

}  // namespace handlers
