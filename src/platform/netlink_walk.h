#pragma once
// Walking the messages of one netlink datagram. The kernel's NLMSG_OK compares a
// header's unsigned length with the bytes left, which must stay signed: NLMSG_NEXT
// takes the count below zero after an unaligned last message. nlmsgFits is the
// same test without a comparison of mixed signs.

#include <linux/netlink.h>

namespace vesk::platform {

inline bool nlmsgFits(const nlmsghdr* h, int left) {
  return left >= int(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= unsigned(left);
}

}  // namespace vesk::platform
