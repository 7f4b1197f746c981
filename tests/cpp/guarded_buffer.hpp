// A test buffer that sits right against an inaccessible page, so that reading
// one byte past its end (or, placed the other way, one byte before its start)
// crashes the test instead of passing unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>  // without min/max (CMakeLists.txt)
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace melvora::testing {

// Maps one block laid out as guard page, body rounded up to whole pages, guard page, and hands out
// a pointer to size bytes at one end of the body. Only the end chosen by guard is exact: at the
// other, an overrun can land in the rounding slack unnoticed.
class guarded_buffer {
public:
    enum class guard { after, before };

    guarded_buffer(std::size_t size, guard where = guard::after) {
        const std::size_t page = page_size();
        // With 4096-byte pages, 5000 bytes give a body of 8192; size 0 gives no body, so the two
        // guard pages touch.
        const std::size_t body = (size + page - 1) / page * page;
        total_ = body + 2 * page;
#if defined(_WIN32)
        base_ = static_cast<std::uint8_t*>(
            VirtualAlloc(nullptr, total_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (base_ == nullptr) throw std::runtime_error("VirtualAlloc failed");
        DWORD old = 0;
        if (!VirtualProtect(base_, page, PAGE_NOACCESS, &old) ||
            !VirtualProtect(base_ + page + body, page, PAGE_NOACCESS, &old)) {
            throw std::runtime_error("VirtualProtect failed");
        }
#else
        void* p = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<std::uint8_t*>(p);
        if (mprotect(base_, page, PROT_NONE) != 0 ||
            mprotect(base_ + page + body, page, PROT_NONE) != 0) {
            throw std::runtime_error("mprotect failed");
        }
#endif
        // For those 5000 bytes, guard::after starts the data 3192 bytes into the body, so the
        // pointer need not be aligned.
        data_ = where == guard::before ? base_ + page : base_ + page + body - size;
    }

    guarded_buffer(std::size_t size, const std::uint8_t* bytes, guard where = guard::after)
        : guarded_buffer(size, where) {
        // An empty source may have a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (size != 0) std::memcpy(data_, bytes, size);
    }

    // A copy would release the same mapping twice.
    guarded_buffer(const guarded_buffer&) = delete;
    guarded_buffer& operator=(const guarded_buffer&) = delete;

    ~guarded_buffer() {
#if defined(_WIN32)
        // MEM_RELEASE requires a size of 0 and the address VirtualAlloc returned.
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, total_);
#endif
    }

    std::uint8_t* data() { return data_; }

private:
    static std::size_t page_size() {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return info.dwPageSize;
#else
        return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
    }

    std::uint8_t* base_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t total_ = 0;
};

}  // namespace melvora::testing
