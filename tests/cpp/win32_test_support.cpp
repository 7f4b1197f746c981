// The process-wide parts of the Windows backend's tests: every test thread
// made as aware as the system lets it be, and allocations that fail on request.
#include "win32_test_support.hpp"

#include <cstdlib>
#include <new>

namespace melvora::win32_testing {
namespace {

class aware_thread : public ::testing::Environment {
public:
    void SetUp() override { thread_dpi{}.make_aware(); }
};
const auto* const aware_environment = ::testing::AddGlobalTestEnvironment(new aware_thread);

}  // namespace

thread_local bool allocations_fail = false;

}  // namespace melvora::win32_testing

// Replaceable global allocation functions (what std::vector uses), failing on
// request; the sized and array forms default to these.
void* operator new(std::size_t size) {
    if (melvora::win32_testing::allocations_fail) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
#if defined(__GNUC__) && !defined(__clang__)
// (GCC takes the replacement's free for a mismatch with new.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
