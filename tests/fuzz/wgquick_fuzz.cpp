// Fuzzes the wg-quick import: a file parsed, then merged into a record that
// already holds a server and a peer. Checks that nothing crashes and that a
// refused merge leaves the record as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"
#include "internal/wgconf/wg_quick.h"

namespace {

const std::string& Stored() {
  static const std::string text = [] {
    std::string error;
    config::Config c = config::Decode(
        R"({"Username":"admin","NetworkCIDR":"10.8.0.0/24","WgInterface":"wg0","WgSelf":{)"
        R"("ID":"cn0g2bd2vbqg00000010","Name":"home","Enabled":true,"PrivateKey":"sOMvq6XO/K/67jPGBMsqFBNnX8nSmWrCiX1JjULJg0A=",)"
        R"("PublicKey":"WfXzPhaKKdbzld4SMnmPXj8cmeBII2VabJcBMHZhTDk=","Address":"10.8.0.1/24","ListenPort":"51820"},"WgPeers":[{)"
        R"("ID":"cn0g2bd2vbqg00000020","Name":"phone","Enabled":true,"PublicKey":"lm5gJdu6CT3+FMg957UyZjttIqzkLD2c20pefJrEn2M=",)"
        R"("Address":"10.8.0.2/32"}]})",
        &error);
    return config::Encode(c);
  }();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto f = wgconf::ParseWgQuick(in);
  if (!f) return 0;
  for (const auto& p : f->peers) (void)wgconf::PeerPlace(*f, p);
  std::string error;
  config::Config c = config::Decode(Stored(), &error);
  auto ids = wgconf::ImportWgQuick(c, *f);
  if (!ids && config::Encode(c) != Stored()) std::abort();
  return 0;
}
