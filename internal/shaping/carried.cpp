/*
 * Compares the speed limits the configuration asks for with the HTB classes tc reports.
 * ReadCarried gathers the facts: the limited peers, the class number the shared layout holds for
 * each, and the classes on the tunnel and its ifb device. CheckCarried then turns those facts into
 * one report line without running a command.
 */
#include "internal/shaping/carried.h"

#include <algorithm>

#include "internal/shaping/plan.h"

namespace shaping {
namespace {

// Whether the classes hold minor at kbit.
bool Holds(const std::vector<KernelClass>& classes, uint32_t minor, uint32_t kbit) {
  // Rates must match exactly, in bits per second: 2500 kbit needs a class at 2500000. Without the
  // 64-bit widening, 5000000 kbit times 1000 would overflow.
  return std::any_of(classes.begin(), classes.end(), [&](const KernelClass& k) {
    return k.minor == minor && k.rateBits == uint64_t{kbit} * 1000;
  });
}

// What of w's limits the kernel does not carry; empty when it carries all.
std::string Missing(const Wanted& w, const CarriedFacts& f) {
  std::vector<std::string> out;
  // Minor 0 means the layout holds no class for the peer, so the limit is missing without a
  // search. Both lists must be set here; CheckCarried returns earlier when either is not.
  if (w.downKbit && (w.minor == 0 || !Holds(*f.down, w.minor, w.downKbit))) out.push_back(RateText(w.downKbit) + " down");
  if (w.upKbit && (w.minor == 0 || !Holds(*f.up, w.minor, w.upKbit))) out.push_back(RateText(w.upKbit) + " up");
  std::string text;
  for (const std::string& s : out) text += (text.empty() ? "" : ", ") + s;
  return text;
}

}  // namespace

std::optional<host::CheckLine> CheckCarried(const CarriedFacts& f) {
  if (f.wanted.empty()) return std::nullopt;
  host::CheckLine l{"limits", host::Verdict::Pass, "Speed limits", "", "", ""};
  if (!f.down || !f.up) {
    l.verdict = host::Verdict::Warn;
    l.reason = "The tunnel's queues could not be read: " + f.unread;
    l.fix = "Check that tc (iproute2) is installed.";
    return l;
  }
  std::vector<std::string> missing;
  for (const Wanted& w : f.wanted) {
    if (std::string m = Missing(w, f); !m.empty()) missing.push_back(w.name + " (" + m + ")");
  }
  if (missing.empty()) {
    l.reason = "The kernel carries the limits of " + std::to_string(f.wanted.size()) + " peer" +
               (f.wanted.size() == 1 ? "" : "s") + ".";
    return l;
  }
  l.verdict = host::Verdict::Fail;
  l.reason = "The kernel does not carry these limits, so those peers are not slowed: ";
  for (size_t i = 0; i < missing.size(); ++i) l.reason += (i ? ", " : "") + missing[i];
  l.reason += ".";
  l.fix = "The log says why (lines starting \"speed limits:\"); the kernel needs HTB, ifb, u32 and mirred. "
          "Save the peer again or restart the tunnel once that is fixed.";
  return l;
}

CarriedFacts ReadCarried(const config::Config& inForce, const std::string& tunnel) {
  CarriedFacts f;
  for (const config::WgPeer& p : inForce.WgPeers) {
    // Leaves out the same peers as LimitsOf in queues.cpp; one counted here but never queued would
    // be reported as not slowed.
    if (!p.Enabled || p.PublicKey.empty()) continue;
    auto l = LimitOf(p);
    if (!l) continue;
    auto carried = CarriedFor(p.ID);
    f.wanted.push_back(Wanted{p.Name, carried ? carried->minor : 0, l->downKbit, l->upKbit});
  }
  if (f.wanted.empty()) return f;
  auto down = ReadClasses(tunnel);
  auto up = ReadClasses(IfbName(tunnel));
  if (down) f.down = *down;
  if (up) f.up = *up;
  // An ifb device that is not there holds no class: every up limit is missing.
  if (!up && !down) f.unread = down.error().reason;
  if (!up && down) f.up = std::vector<KernelClass>{};
  if (up && !down) f.down = std::vector<KernelClass>{};
  return f;
}

}  // namespace shaping
