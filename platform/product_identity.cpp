/*
 * Keeps the process's one ProductIdentity in a function-local static, replaced whole by
 * SetProductIdentity and handed out by reference through Product.
 */
#include "platform/product_identity.h"

#include <utility>

namespace platform {
namespace {

ProductIdentity& TheIdentity() {
    static ProductIdentity identity;
    return identity;
}

}  // namespace

void SetProductIdentity(ProductIdentity identity) {
    TheIdentity() = std::move(identity);
}

const ProductIdentity& Product() {
    return TheIdentity();
}

}  // namespace platform
