#include "lib/wgctrl/wgctrl.h"

#include "lib/wgctrl/netlink.h"
#include "lib/wgctrl/uapi.h"

namespace lib::wgctrl {

struct Client::Impl {
  std::unique_ptr<netlink::Kernel> kernel;  // empty without WireGuard in the kernel
  std::string uapiDir;
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Client, std::string> Client::Open(std::string uapiDir) {
  auto kernel = netlink::Kernel::Open();
  if (!kernel) return std::unexpected(kernel.error());
  auto impl = std::make_unique<Impl>();
  impl->kernel = std::move(*kernel);
  impl->uapiDir = std::move(uapiDir);
  return Client(std::move(impl));
}

std::expected<std::vector<Device>, std::string> Client::Devices() {
  if (!impl_) return std::unexpected("wgctrl: client closed");
  std::vector<Device> devices;
  if (impl_->kernel) {
    auto kernelDevices = impl_->kernel->Devices();
    if (!kernelDevices) return std::unexpected(kernelDevices.error());
    devices = std::move(*kernelDevices);
  }
  for (const std::string& name : uapi::SocketNames(impl_->uapiDir)) {
    auto dev = uapi::Query(impl_->uapiDir, name);
    if (!dev) return std::unexpected(dev.error());
    if (*dev) devices.push_back(std::move(**dev));
  }
  return devices;
}

void Client::Close() { impl_.reset(); }

}  // namespace lib::wgctrl
