// Datagrams moved in batches: one system call for a whole burst where the
// platform has recvmmsg/sendmmsg (Linux), one call per datagram elsewhere. On a
// busy association most of the relay's time goes into system calls, and a wake-up
// usually finds several datagrams waiting.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>

namespace vesk::core::relaydetail {

class DatagramBatch {
 public:
  static constexpr int kCapacity = 16;
  static constexpr size_t kDatagramMax = 65535;

  struct Item {
    char* data = nullptr;  // points into the batch's space; moves with the item
    size_t len = 0;
    sockaddr_storage addr{};  // the sender after receive; the destination for an addressed send
    socklen_t addrLen = 0;
  };

  // Where the platform moves many datagrams per call, `batched` uses that; without
  // it the batch takes one call per datagram, as everywhere else.
  static const bool kPlatformBatches;
  explicit DatagramBatch(bool batched = kPlatformBatches);
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Reads up to `kCapacity` datagrams from a non-blocking socket without waiting,
  // with their senders when `senders` is set. Returns how many were read: 0 when
  // none was waiting, -1 with errno when the socket failed before the first.
  int receive(int fd, bool senders);

  // Sends items [0, n), each to its own address when `addressed`, else on the
  // connected socket. Returns how many went out; when fewer than n, errno tells
  // why the next one did not.
  int send(int fd, int n, bool addressed);

  Item& operator[](int i) { return items_[i]; }
  // Items are compacted to the front before a send; their bytes stay where they are.
  void swap(int a, int b);

 private:
  int receiveEach(int fd, bool senders);
  int sendEach(int fd, int n, bool addressed);
#ifdef __linux__
  void describe(mmsghdr* msgs, iovec* iov, int n, bool named, bool receiving);
#endif

  bool batched_;
  std::unique_ptr<char[]> space_;  // kCapacity × kDatagramMax; untouched pages stay unmapped
  Item items_[kCapacity];
};

}  // namespace vesk::core::relaydetail
