// Netlink buffers and attribute blocks walked with libmnl, each message and
// attribute checked to lie wholly inside what holds it before it is read.
// Shared by the route queries and the WireGuard kernel client.
#pragma once
#include <libmnl/libmnl.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace lib::netlink {

using Status = lib::Result<void>;

// Calls fn(const nlmsghdr*) -> Status for each message of buf and stops at
// its first failure; a buffer that ends inside a message gives `truncated`.
template <typename Fn>
Status ForEachMessage(std::span<const uint8_t> buf, Fn fn, std::string_view truncated) {
  auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data());
  int rest = static_cast<int>(buf.size());
  // mnl_nlmsg_ok compares the length as a signed number: a huge one passes it.
  while (mnl_nlmsg_ok(nlh, rest) && nlh->nlmsg_len <= static_cast<uint32_t>(rest)) {
    if (Status s = fn(nlh); !s) return s;
    nlh = mnl_nlmsg_next(nlh, &rest);
  }
  if (rest > 0) return lib::Fail(std::string(truncated));
  return {};
}

// Calls fn(const nlattr*) -> Status for each attribute of the size bytes at
// start and stops at its first failure; a block that ends inside an
// attribute gives `truncated`.
template <typename Fn>
Status ForEachAttr(const void* start, size_t size, Fn fn, std::string_view truncated) {
  auto* a = static_cast<const nlattr*>(start);
  int rest = static_cast<int>(size);
  while (mnl_attr_ok(a, rest)) {
    if (Status s = fn(a); !s) return s;
    rest -= static_cast<int>(MNL_ALIGN(a->nla_len));
    a = mnl_attr_next(a);
  }
  if (rest > 0) return lib::Fail(std::string(truncated));
  return {};
}

}  // namespace lib::netlink
