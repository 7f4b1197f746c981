// Picks the kernel once, from what the CPU reports.
#include <atomic>
#include <vector>

#include "search/kernels/kernel.hpp"

namespace melvora::search {
namespace {

std::vector<const kernel*> detect() {
    std::vector<const kernel*> kernels{&scalar_kernel()};
    return kernels;
}

const std::vector<const kernel*>& kernels() {
    static const std::vector<const kernel*> list = detect();
    return list;
}

std::atomic<const kernel*>& active() {
    static std::atomic<const kernel*> k{kernels().back()};
    return k;
}

}  // namespace

std::span<const kernel* const> available_kernels() { return kernels(); }

const kernel& active_kernel() { return *active().load(std::memory_order_relaxed); }

bool select_kernel(std::string_view name) {
    for (const kernel* k : kernels()) {
        if (name == k->name) {
            active().store(k, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

}  // namespace melvora::search
