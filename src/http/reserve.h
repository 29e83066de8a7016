// DescriptorReserve: a few descriptors the HTTP server holds back so that a request on a
// connection it accepted can still open its file when the descriptor table is full. Owns those
// descriptors and the lock that orders accepting against handing them out. Calls POSIX only;
// shared by the accept thread and the loop threads.
#pragma once

#include <cstddef>
#include <vector>

#include "base/mutex.h"

namespace http {

class DescriptorReserve {
public:
  // Holds up to size descriptors; makes as many as the table has room for now (the accept
  // side fills it up later).
  explicit DescriptorReserve(size_t size);
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // The accept side. Fills the reserve up first, then takes one connection from listener
  // (which must be non-blocking) with accept4(flags). Returns the new socket; or -1 with errno:
  // EAGAIN when no connection waits, the system's error when the reserve cannot be filled
  // (EMFILE: the table is full) or the accept fails. A connection is never accepted while the
  // reserve is short, so accepted connections leave its descriptors for their files.
  int accept(int listener, int flags) EXCLUDES(mu_);

  // open(2). When it fails because the table is full (EMFILE, ENFILE), a reserved descriptor
  // is closed and the open tried again, until it succeeds or the reserve is empty; no accept
  // can take the freed slot meanwhile. -1 with errno on failure.
  int open(const char* path, int flags) EXCLUDES(mu_);

  // Descriptors held now; for tests.
  size_t held() EXCLUDES(mu_);

private:
  // Makes reserved descriptors until size_ are held; false (errno set) when one cannot be made.
  bool fill() REQUIRES(mu_);

  const size_t size_;
  base::Mutex mu_;
  std::vector<int> held_ GUARDED_BY(mu_);
};

} // namespace http
