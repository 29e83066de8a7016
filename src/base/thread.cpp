/*
 * Runs a body on a new detached pthread whose stack size is scaled by kSanitizerStackFactor and
 * rounded up to PTHREAD_STACK_MIN. The body is moved to the heap, and threadMain takes ownership
 * of it.
 */
#include "base/thread.h"

#include <climits>
#include <memory>
#include <pthread.h>

#include "base/syserror.h"

namespace base {

namespace {
void* threadMain(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}
} // namespace

Status startDetachedThread(std::function<void()> body, size_t stackBytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t size = stackBytes * kSanitizerStackFactor;
  if (size < static_cast<size_t>(PTHREAD_STACK_MIN))
    size = static_cast<size_t>(PTHREAD_STACK_MIN);
  pthread_attr_setstacksize(&attr, size);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::function<void()>(std::move(body));
  pthread_t tid;
  int err = pthread_create(&tid, &attr, threadMain, arg);
  pthread_attr_destroy(&attr);
  // Creation failed, so no thread owns arg and it is freed here; on success threadMain frees it
  // instead.
  if (err != 0) {
    delete arg;
    return Error{"pthread_create: " + errnoText(err)};
  }
  return {};
}

} // namespace base
