/*
 * Keeps a plain pointer per thread; nested scopes restore, in reverse order, the one each
 * replaced.
 */
#include "base/logowner.h"

namespace brindel::base {

namespace {
thread_local LogOwner* ownerOfThisThread = nullptr;
}  // namespace

LogOwner* logOwner() { return ownerOfThisThread; }

std::shared_ptr<LogOwner> heldLogOwner() {
  LogOwner* o = ownerOfThisThread;
  // The owner must already belong to a shared_ptr, or shared_from_this throws.
  return o ? o->shared_from_this() : nullptr;
}

LogOwnerScope::LogOwnerScope(LogOwner* owner) : before_(ownerOfThisThread) { ownerOfThisThread = owner; }
LogOwnerScope::~LogOwnerScope() { ownerOfThisThread = before_; }

}  // namespace brindel::base
