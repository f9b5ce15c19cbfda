#include "internal/shaping/queues.h"

#include <net/if.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "internal/host/runner.h"
#include "internal/shaping/plan.h"
#include "lib/log/log.h"
#include "lib/text/text.h"

namespace shaping {
namespace {

// The time a batch of tc lines is given: 30 s, and 2 ms more for each class
// it adds. The kernel walks every class of a queue at each class added to it
// (to bind filters that name the new one), so a batch of n classes costs
// about n squared: at 10,000 limited peers some 11 s on a fast machine.
host::Limit BatchLimit(const std::vector<Argv>& steps) {
  size_t classes = std::count_if(steps.begin(), steps.end(),
                                 [](const Argv& s) { return s.size() > 1 && s[0] == "class" && s[1] == "add"; });
  return host::Limit{30000 + 2 * static_cast<int64_t>(classes)};
}

// What this process made: the layout of the peers' classes and filters, on
// which tunnel, and whether fq_codel goes under the classes.
struct State {
  std::mutex mu;
  Layout layout;
  std::string tunnel;  // empty while the console holds no queue
  bool leaves = true;  // cleared when the kernel has no fq_codel
};

State& Shared() {
  static State s;
  return s;
}

bool Exists(const std::string& dev) { return !dev.empty() && if_nametoindex(dev.c_str()) != 0; }

// The ifb device this console made for tunnel: of its name, with its alias
// (asked of ip, which reads the process's own network namespace; /sys may
// show another's).
bool OwnIfb(const std::string& tunnel) {
  std::string ifb = IfbName(tunnel);
  if (!Exists(ifb)) return false;
  host::RunResult r = host::RunArgvStdOut({"ip", "-o", "link", "show", "dev", ifb});
  return r.ok() && lib::text::TrimSpace(r.output).ends_with("\\    alias " + IfbAlias(tunnel));
}

lib::Result<void> Run(const std::string& tool, const Argv& step) {
  Argv argv{tool};
  argv.insert(argv.end(), step.begin(), step.end());
  host::RunResult r = host::RunArgvCombined(argv);
  if (r.ok()) return {};
  std::string said(lib::text::TrimSpace(r.output));
  return lib::Fail(tool + " " + BatchLine(step) + ": " + (said.empty() ? r.error : said));
}

lib::Result<void> RunAll(const std::vector<Argv>& steps) {
  for (const Argv& s : steps) {
    if (auto ok = Run("tc", s); !ok) return ok;
  }
  return {};
}

// A word that could change what a line of `tc -batch` says.
bool SafeWord(std::string_view w) {
  return !w.empty() && w.find_first_of(" \t\r\n\"'\\#") == std::string_view::npos;
}

// Who owns the lines tc says failed ("Command failed -:12"), each once, in order.
std::string FailedOwners(std::string_view said, const std::vector<std::string>& owners) {
  std::string names, last;
  constexpr std::string_view kFailed = "Command failed -:";
  for (size_t at = said.find(kFailed); at != std::string_view::npos; at = said.find(kFailed, at)) {
    at += kFailed.size();
    size_t n = 0;
    std::from_chars(said.data() + at, said.data() + said.size(), n);
    if (n < 1 || n > owners.size() || owners[n - 1] == last) continue;
    last = owners[n - 1];
    names += (names.empty() ? "" : ", ") + last;
  }
  return names;
}

// Every step in one `tc -force -batch -`: a failed line does not stop the
// others. owners names who each line is for, to say whose failed.
lib::Result<void> RunBatch(const std::vector<Argv>& steps, const std::vector<std::string>& owners) {
  if (steps.empty()) return {};
  std::string text;
  for (const Argv& s : steps) {
    for (const std::string& w : s) {
      if (!SafeWord(w)) return lib::Fail("a value cannot go on a tc line: \"" + w + "\"");
    }
    text += BatchLine(s) + "\n";
  }
  host::RunResult r = host::RunArgvCombined({"tc", "-force", "-batch", "-"}, text, BatchLimit(steps));
  if (r.ok()) return {};
  std::string said(lib::text::TrimSpace(r.output));
  std::string names = FailedOwners(said, owners);
  return lib::Fail("tc: " + (said.empty() ? r.error : said) + (names.empty() ? "" : " (for " + names + ")"));
}

// The root queue on tunnel is the console's: its handle.
bool OwnRoot(const std::string& tunnel) {
  host::RunResult r = host::RunArgvStdOut({"tc", "qdisc", "show", "dev", tunnel, "root"});
  return r.ok() && r.output.find(std::string(" ") + kRootHandle + " ") != std::string::npos;
}

// The tunnel's ingress queue is the console's: it redirects to its ifb device.
bool OwnIngress(const std::string& tunnel) {
  host::RunResult r = host::RunArgvStdOut({"tc", "filter", "show", "dev", tunnel, "ingress"});
  return r.ok() && r.output.find("to device " + IfbName(tunnel) + ")") != std::string::npos;
}

// Everything the console made for tunnel removed, and nothing else.
void TearDown(State& s, const std::string& tunnel) {
  if (Exists(tunnel)) {
    std::vector<Argv> steps = TunnelRemovalSteps(tunnel);
    if (OwnIngress(tunnel)) (void)Run("tc", steps[1]);
    if (OwnRoot(tunnel)) (void)Run("tc", steps[0]);
  }
  if (OwnIfb(tunnel)) {
    if (auto ok = Run("ip", {"link", "del", "dev", IfbName(tunnel)}); !ok) lib::log::Print("speed limits: " + ok.error().reason);
  }
  s.layout = Layout{};
  s.tunnel.clear();
}

// fq_codel under the default classes, which tells whether the kernel has it.
void PlaceDefaultLeaves(State& s, const Devices& d) {
  s.leaves = true;
  if (auto ok = Run("tc", LeafStep(d.tunnel, kDefaultMinor)); !ok) {
    s.leaves = false;
    lib::log::Print("speed limits: no fq_codel under the classes, HTB's own queue instead: " + ok.error().reason);
    return;
  }
  (void)Run("tc", LeafStep(d.ifb, kDefaultMinor));
}

// The ifb device, the roots and the redirect of the tunnel's ingress; on a
// failure what was made is taken down again.
lib::Result<void> SetUp(State& s, const std::string& tunnel) {
  Devices d{tunnel, IfbName(tunnel)};
  if (!SafeWord(tunnel)) return lib::Fail("the interface name cannot go on a tc line");
  if (Exists(d.ifb)) return lib::Fail(d.ifb + " exists and this console did not make it; it is left as it is");
  auto made = Run("ip", {"link", "add", d.ifb, "type", "ifb"});
  if (made) made = Run("ip", {"link", "set", "dev", d.ifb, "alias", IfbAlias(tunnel)});
  if (made) made = Run("ip", {"link", "set", "dev", d.ifb, "up"});
  if (made) made = RunAll(RootSteps(d.tunnel, "dst"));
  if (made) made = RunAll(RootSteps(d.ifb, "src"));
  if (made) made = RunAll(IngressSteps(d));
  if (!made) {
    TearDown(s, tunnel);
    return made;
  }
  s.tunnel = tunnel;
  PlaceDefaultLeaves(s, d);
  return {};
}

std::string LimitsText(const PeerLimit& l) {
  std::string down = l.downKbit ? RateText(l.downKbit) + " down" : "", up = l.upKbit ? RateText(l.upKbit) + " up" : "";
  return down + (down.empty() || up.empty() ? "" : ", ") + up;
}

// The peer placed and its steps added to a batch.
void AddPeer(State& s, const PeerLimit& l, std::vector<Argv>& steps, std::vector<std::string>& owners) {
  auto placed = s.layout.Place(l);
  if (!placed) {
    lib::log::Print("speed limits: peer " + l.name + " not limited: every class is taken");
    return;
  }
  for (const net::IPPrefix& n : placed->unplaced) {
    lib::log::Print("speed limits: peer " + l.name + ": " + net::PrefixText(n) + " not limited, its filter table is full");
  }
  for (Argv& step : PeerSteps(Devices{s.tunnel, IfbName(s.tunnel)}, *placed, s.leaves)) {
    steps.push_back(std::move(step));
    owners.push_back("peer " + l.name);
  }
}

std::vector<PeerLimit> LimitsOf(const config::Config& c) {
  std::vector<PeerLimit> out;
  for (const config::WgPeer& p : c.WgPeers) {
    if (!p.Enabled || p.PublicKey.empty()) continue;
    if (auto l = LimitOf(p)) out.push_back(std::move(*l));
  }
  return out;
}

}  // namespace

lib::Result<void> Apply(const config::Config& inForce, const std::string& tunnel) {
  State& s = Shared();
  std::lock_guard lock(s.mu);
  if (!s.tunnel.empty() || OwnIfb(tunnel)) TearDown(s, s.tunnel.empty() ? tunnel : s.tunnel);
  std::vector<PeerLimit> limits = LimitsOf(inForce);
  if (limits.empty()) return {};
  if (auto up = SetUp(s, tunnel); !up) {
    lib::log::Print("speed limits: not applied on " + tunnel + ": " + up.error().reason);
    return up;
  }
  std::vector<Argv> steps;
  std::vector<std::string> owners;
  for (const PeerLimit& l : limits) AddPeer(s, l, steps, owners);
  auto done = RunBatch(steps, owners);
  if (!done) lib::log::Print("speed limits: " + done.error().reason);
  lib::log::Printf("speed limits: {} peer{} limited on {}", limits.size(), limits.size() == 1 ? "" : "s", tunnel);
  return done;
}

lib::Result<void> PutPeer(const std::string& tunnel, const std::string& id, const config::WgPeer* peer) {
  State& s = Shared();
  std::lock_guard lock(s.mu);
  const Placed* placed = s.tunnel == tunnel ? s.layout.Find(id) : nullptr;
  std::optional<PeerLimit> now = peer != nullptr && peer->Enabled ? LimitOf(*peer) : std::nullopt;
  if (!placed && !now) return {};
  if (placed && now && SameQueues(placed->limit, *now)) return {};
  if (s.tunnel.empty()) {
    if (auto up = SetUp(s, tunnel); !up) {
      lib::log::Print("speed limits: not applied on " + tunnel + ": " + up.error().reason);
      return up;
    }
  }
  std::vector<Argv> steps;
  std::vector<std::string> owners;
  std::string name = now ? now->name : placed->limit.name;
  if (placed) {
    steps = PeerRemovalSteps(Devices{s.tunnel, IfbName(s.tunnel)}, *placed);
    owners.assign(steps.size(), "peer " + name);
    s.layout.Forget(id);
  }
  if (now) AddPeer(s, *now, steps, owners);
  auto done = RunBatch(steps, owners);
  if (!done) lib::log::Print("speed limits: " + done.error().reason);
  if (now) {
    lib::log::Print("speed limits: peer " + name + " limited to " + LimitsText(*now) + " on " + tunnel);
  } else {
    lib::log::Print("speed limits: peer " + name + " no longer limited on " + tunnel);
  }
  if (s.layout.Empty()) {
    TearDown(s, tunnel);
    lib::log::Print("speed limits: no peer limited, the queues of " + tunnel + " removed");
  }
  return done;
}

void Remove(const std::string& tunnel) {
  State& s = Shared();
  std::lock_guard lock(s.mu);
  if (s.tunnel.empty() && !OwnIfb(tunnel)) return;
  std::string on = s.tunnel.empty() ? tunnel : s.tunnel;
  TearDown(s, on);
  lib::log::Print("speed limits: the queues of " + on + " removed");
}

std::optional<Carried> CarriedFor(const std::string& id) {
  State& s = Shared();
  std::lock_guard lock(s.mu);
  const Placed* p = s.layout.Find(id);
  if (p == nullptr) return std::nullopt;
  return Carried{p->minor, p->limit.downKbit, p->limit.upKbit};
}

std::vector<KernelClass> ParseClasses(std::string_view text) {
  std::vector<KernelClass> out;
  auto number = [](std::string_view t, uint64_t& v) {
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    return std::string_view(r.ptr, static_cast<size_t>(t.data() + t.size() - r.ptr));
  };
  std::string prefix = std::string("class htb ") + kRootHandle;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = lib::text::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.starts_with(prefix)) {
      KernelClass k;
      uint64_t minor = 0;
      std::string_view rest = line.substr(prefix.size());
      size_t hexEnd = rest.find(' ');
      std::from_chars(rest.data(), rest.data() + std::min(hexEnd, rest.size()), minor, 16);
      k.minor = static_cast<uint32_t>(minor);
      if (size_t r = line.find(" rate "); r != std::string_view::npos) {
        uint64_t v = 0;
        std::string_view unit = number(line.substr(r + 6), v);
        static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
            {"Tbit", 1'000'000'000'000}, {"Gbit", 1'000'000'000}, {"Mbit", 1'000'000}, {"Kbit", 1000}, {"bit", 1}};
        for (const auto& [name, scale] : kUnits) {
          if (unit.starts_with(name)) {
            k.rateBits = v * scale;
            break;
          }
        }
      }
      out.push_back(k);
    } else if (line.starts_with("Sent ") && !out.empty()) {
      number(line.substr(5), out.back().sentBytes);
    }
  }
  return out;
}

lib::Result<std::vector<KernelClass>> ReadClasses(const std::string& dev) {
  host::RunResult r = host::RunArgvStdOut({"tc", "-s", "class", "show", "dev", dev});
  if (!r.ok()) return lib::Fail("tc: " + r.error);
  return ParseClasses(r.output);
}

}  // namespace shaping
