/*
 * Keeps the process root in one atomic pointer. The release store pairs with the acquire load, so
 * a thread that gets the root also sees its setup.
 */
#include "runtime/IRoot.h"

#include <atomic>

namespace {

std::atomic<IRoot*> processRoot{nullptr};

} // namespace

IRoot* getRoot() {
    return processRoot.load(std::memory_order_acquire);
}

void setRoot(IRoot* root) {
    processRoot.store(root, std::memory_order_release);
}
