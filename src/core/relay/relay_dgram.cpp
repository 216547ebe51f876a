/*
 * Moves datagrams between a socket and a fixed set of items whose bytes live in one shared
 * allocation. With batching on, receive and send lay message headers over the items and pass them
 * to the kernel together; otherwise they loop over recvfrom and sendto. Either way lengths and
 * addresses end up in the items, so a caller can receive, swap the items to keep to the front and
 * send that prefix.
 */
#include "core/relay/relay_dgram.h"

#include <sys/uio.h>

#include <cerrno>
#include <utility>

namespace vesk::core::relaydetail {

#ifdef __linux__
const bool DatagramBatch::kPlatformBatches = true;
#else
const bool DatagramBatch::kPlatformBatches = false;
#endif

DatagramBatch::DatagramBatch(bool batched)
    : batched_(batched && kPlatformBatches), space_(new char[kCapacity * kDatagramMax]) {
  // Item i starts at i * 65535, so item 2 begins at byte 131070 and a full-sized datagram ends
  // where its neighbour starts.
  for (int i = 0; i < kCapacity; ++i) items_[i].data = space_.get() + i * kDatagramMax;
}

void DatagramBatch::swap(int a, int b) {
  if (a != b) std::swap(items_[a], items_[b]);
}

int DatagramBatch::receiveEach(int fd, bool senders) {
  int n = 0;
  for (; n < kCapacity; ++n) {
    auto& it = items_[n];
    // recvfrom overwrites this with the sender's real length, so the full room is offered again
    // before each read.
    it.addrLen = senders ? sizeof(sockaddr_storage) : 0;
    ssize_t r;
    do r = ::recvfrom(fd, it.data, kDatagramMax, MSG_DONTWAIT, senders ? reinterpret_cast<sockaddr*>(&it.addr) : nullptr,
                      senders ? &it.addrLen : nullptr);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Datagrams already read are handed over first; -1 is kept for a failure with nothing to
      // deliver.
      return n > 0 ? n : -1;
    }
    it.len = static_cast<size_t>(r);
  }
  return n;
}

int DatagramBatch::sendEach(int fd, int n, bool addressed) {
  int sent = 0;
  while (sent < n) {
    auto& it = items_[sent];
    ssize_t r = ::sendto(fd, it.data, it.len, MSG_DONTWAIT,
                         addressed ? reinterpret_cast<const sockaddr*>(&it.addr) : nullptr, addressed ? it.addrLen : 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ++sent;
  }
  return sent;
}

#ifdef __linux__

// Headers for items [0, n): a receive offers each item's whole space and room for
// any address, a send its bytes and its own address.
void DatagramBatch::describe(mmsghdr* msgs, iovec* iov, int n, bool named, bool receiving) {
  for (int i = 0; i < n; ++i) {
    auto& it = items_[i];
    iov[i] = {it.data, receiving ? kDatagramMax : it.len};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (named) {
      msgs[i].msg_hdr.msg_name = &it.addr;
      msgs[i].msg_hdr.msg_namelen = receiving ? socklen_t(sizeof(sockaddr_storage)) : it.addrLen;
    }
  }
}

int DatagramBatch::receive(int fd, bool senders) {
  if (!batched_) return receiveEach(fd, senders);
  mmsghdr msgs[kCapacity];
  iovec iov[kCapacity];
  describe(msgs, iov, kCapacity, senders, true);
  int n;
  do n = ::recvmmsg(fd, msgs, kCapacity, MSG_DONTWAIT, nullptr);
  while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  for (int i = 0; i < n; ++i) {
    items_[i].len = msgs[i].msg_len;
    items_[i].addrLen = senders ? msgs[i].msg_hdr.msg_namelen : 0;
  }
  return n;
}

int DatagramBatch::send(int fd, int n, bool addressed) {
  if (!batched_) return sendEach(fd, n, addressed);
  mmsghdr msgs[kCapacity];
  iovec iov[kCapacity];
  // The headers sit in arrays of kCapacity, so n must not exceed it.
  describe(msgs, iov, n, addressed, false);
  int sent = 0;
  while (sent < n) {
    // The kernel may take only part of the batch: with n = 10 and 4 sent, the next call starts at
    // msgs[4] with 6 left.
    int r = ::sendmmsg(fd, msgs + sent, static_cast<unsigned>(n - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    sent += r;
  }
  return sent;
}

#else

int DatagramBatch::receive(int fd, bool senders) { return receiveEach(fd, senders); }
int DatagramBatch::send(int fd, int n, bool addressed) { return sendEach(fd, n, addressed); }

#endif

}  // namespace vesk::core::relaydetail
