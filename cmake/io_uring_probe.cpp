// Exits 0 when this kernel lets a process set up an io_uring ring of the size
// Asio asks for and supports every operation Asio's io_uring backend submits.
#include <liburing.h>

int main() {
  io_uring ring;
  if (io_uring_queue_init(16384, &ring, 0) != 0) return 1;
  io_uring_probe* probe = io_uring_get_probe_ring(&ring);
  int missing = probe == nullptr ? 1 : 0;
  if (probe != nullptr) {
    for (int op : {IORING_OP_NOP, IORING_OP_READV, IORING_OP_WRITEV, IORING_OP_READ_FIXED,
                   IORING_OP_WRITE_FIXED, IORING_OP_POLL_ADD, IORING_OP_SENDMSG, IORING_OP_RECVMSG,
                   IORING_OP_TIMEOUT, IORING_OP_TIMEOUT_REMOVE, IORING_OP_ACCEPT,
                   IORING_OP_ASYNC_CANCEL, IORING_OP_CONNECT}) {
      if (!io_uring_opcode_supported(probe, op)) ++missing;
    }
    io_uring_free_probe(probe);
  }
  io_uring_queue_exit(&ring);
  return missing == 0 ? 0 : 2;
}
