/*
 * Joins two sources of WireGuard devices into one listing: a kernel connection opened once and
 * kept, and userspace sockets looked up afresh on each call.
 */
#include "lib/wgctrl/wgctrl.h"

#include "lib/wgctrl/netlink.h"
#include "lib/wgctrl/uapi.h"

namespace lib::wgctrl {

struct Client::Impl {
  std::unique_ptr<netlink::Kernel> kernel;  // empty without WireGuard in the kernel
  std::string kernelError;                  // why netlink could not be used, if it could not
  std::string uapiDir;
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Client Client::Open(std::string uapiDir) {
  auto impl = std::make_unique<Impl>();
  if (auto kernel = netlink::Kernel::Open(); kernel) {
    impl->kernel = std::move(*kernel);
  } else {
    impl->kernelError = "kernel: " + kernel.error().reason;
  }
  impl->uapiDir = std::move(uapiDir);
  return Client(std::move(impl));
}

Listing Client::Devices() {
  Listing listing;
  // Null after Close() or once moved from.
  if (!impl_) {
    listing.skipped.push_back("wgctrl: client closed");
    return listing;
  }
  // Replaces the whole listing, so it must run before anything is appended.
  if (impl_->kernel) listing = impl_->kernel->Devices();
  if (!impl_->kernelError.empty()) listing.skipped.push_back(impl_->kernelError);
  for (const std::string& name : uapi::SocketNames(impl_->uapiDir)) {
    // Three outcomes: an error is recorded as skipped, a device is moved into the listing, and an
    // empty value adds nothing.
    auto dev = uapi::Query(impl_->uapiDir, name);
    if (!dev) {
      listing.skipped.push_back(name + ": " + dev.error().reason);
    } else if (*dev) {
      listing.devices.push_back(std::move(**dev));
    }
  }
  return listing;
}

void Client::Close() { impl_.reset(); }

}  // namespace lib::wgctrl
