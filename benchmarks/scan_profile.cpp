// Runs the benchmark's searches straight on the C++ search library, for a
// profiler (callgrind counts instructions per source line, which the shared
// machine's timings cannot give) or for quick timings without Python.
//
//   benchmarks/bench_search.py --dump DIR      writes the cases
//   scan_profile DIR KERNEL [FILTER] [REPEATS] runs every case whose name holds
//                                              FILTER (FILTER$: is exactly), each
//                                              search REPEATS times (default 1)
//                                              in turn with one pass over the
//                                              bytes, and prints the fastest
//                                              search over the fastest pass.
//
// Built by scripts/profile-search, which also runs it under callgrind.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "search/kernels/kernel.hpp"
#include "search/kernels/probe_plan.hpp"
#include "search/search.hpp"

namespace s = melvora::search;

namespace {

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    return {std::istreambuf_iterator<char>(in), {}};
}

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One pass over the bytes: the floor every search is measured against.
// Four independent maxima of 32 bytes, built for AVX2 where the CPU has it,
// so that it reads as fast as numpy's max does in the Python benchmark (one
// chain of 16-byte maxima reads half as fast from a Zen 3's L3).
typedef std::uint8_t bytes32 __attribute__((vector_size(32)));
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
__attribute__((noinline)) std::uint8_t one_pass(const std::uint8_t* p, std::size_t n) {
    bytes32 m[4] = {};
    std::size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        for (int k = 0; k < 4; ++k) {
            bytes32 v;
            std::memcpy(&v, p + i + 32 * k, 32);
            m[k] = m[k] > v ? m[k] : v;
        }
    }
    std::uint8_t r = 0;
    for (; i < n; ++i) r = std::max(r, p[i]);
    for (const bytes32& v : m) {
        for (int b = 0; b < 32; ++b) r = std::max(r, v[b]);
    }
    return r;
}

template <class F>
double fastest(int repeats, F&& f) {
    double best = 1e9;
    for (int r = 0; r < repeats; ++r) {
        const double t = seconds_now();
        f();
        best = std::min(best, seconds_now() - t);
    }
    return best;
}

struct search_kind {
    const char* name;
    bool locate;
    std::int32_t tolerance;
    bool grey;
};

constexpr search_kind kinds[] = {
    {"find c1.0", false, 0, false}, {"find c0.9", false, 25, false},
    {"find grey 1.0", false, 0, true}, {"find grey 0.9", false, 25, true},
    {"locate 1.0", true, 0, false}, {"locate 0.9", true, 25, false},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: scan_profile DIR KERNEL [FILTER] [REPEATS]\n");
        return 2;
    }
    const std::string dir = argv[1];
    if (!s::select_kernel(argv[2])) {
        std::fprintf(stderr, "no kernel %s here\n", argv[2]);
        return 2;
    }
    const std::string filter = argc > 3 ? argv[3] : "";
    const int repeats = argc > 4 ? std::atoi(argv[4]) : 1;
    const char* only = std::getenv("SCAN_PROFILE_SEARCH");  // one search kind, by name

    std::map<std::string, std::vector<std::uint8_t>> screens;
    std::ifstream cases(dir + "/cases.txt");
    std::string line;
    double worst = 0;
    while (std::getline(cases, line)) {
        std::istringstream in(line);
        std::string name, hay_file, needle_file;
        s::pixel_image hay, needle;
        s::region area;
        in >> name >> hay_file >> hay.width >> hay.height >> needle_file >> needle.width >>
            needle.height >> area.left >> area.top >> area.right >> area.bottom;
        // FILTER$ names one case exactly.
        if (!filter.empty() && filter.back() == '$' ? name != filter.substr(0, filter.size() - 1)
                                                    : name.find(filter) == std::string::npos) {
            continue;
        }
        auto& hay_bytes = screens[hay_file];
        if (hay_bytes.empty()) hay_bytes = read_file(dir + "/" + hay_file);
        const std::vector<std::uint8_t> needle_bytes = read_file(dir + "/" + needle_file);
        hay.data = hay_bytes.data();
        needle.data = needle_bytes.data();

        // locate_all has no region: it searches the strip as a haystack of its own.
        std::vector<std::uint8_t> strip;
        s::pixel_image sub = hay;
        if (area.left != 0 || area.right != hay.width || area.top != 0 || area.bottom != hay.height) {
            sub.width = area.right - area.left;
            sub.height = area.bottom - area.top;
            for (std::int32_t y = area.top; y < area.bottom; ++y) {
                const std::uint8_t* row = hay.pixel(area.left, y);
                strip.insert(strip.end(), row, row + sub.width * 4);
            }
            sub.data = strip.data();
        }
        // One pass over the region's bytes where they lie: rows apart in a
        // column strip, as the search reads them.
        volatile std::uint64_t sink = 0;
        const auto pass_once = [&] {
            for (std::int32_t y = area.top; y < area.bottom; ++y) {
                sink = one_pass(hay.pixel(area.left, y), static_cast<std::size_t>(sub.width) * 4);
            }
        };
        const double pass = repeats > 1 ? fastest(repeats, pass_once) : 1;

        if (std::getenv("SCAN_PROFILE_PLAN")) {
            // The pixels the plan picks, at tolerance 25, colour and grey.
            for (const bool grey : {false, true}) {
                const s::probe_plan plan = s::plan_probes(hay, needle, area, 25, grey);
                std::printf("%s %s:", name.c_str(), grey ? "grey" : "colour");
                for (int k = 0; k < plan.filter_count; ++k) {
                    std::printf(" (%d,%d)", plan.filter[k].x, plan.filter[k].y);
                }
                std::printf("; checks");
                for (int k = 0; k < plan.check_count; ++k) {
                    std::printf(" (%d,%d)", plan.check[k].x, plan.check[k].y);
                }
                std::printf("\n");
            }
        }
        std::printf("%-48s", name.c_str());
        double least_pass = pass;
        for (const search_kind& k : kinds) {
            if (only && std::string(only) != k.name) continue;
            const auto search = [&] {
                if (k.locate) {
                    sink = s::find_all(sub, needle, k.tolerance).size();
                } else {
                    sink = s::find_first(hay, needle, area, k.tolerance, k.grey).has_value();
                }
            };
            if (repeats == 1) {
                search();
                continue;
            }
            // The search and one pass in turn, run for run: on a shared
            // machine both then meet the same load.
            double t = 1e9, beside = 1e9;
            for (int r = 0; r < repeats; ++r) {
                t = std::min(t, fastest(1, search));
                beside = std::min(beside, fastest(1, pass_once));
            }
            least_pass = std::min(least_pass, beside);
            worst = std::max(worst, t / beside);
            std::printf(" %5.2f", t / beside);
        }
        std::printf(repeats > 1 ? "   (one pass %.3f ms)\n" : "\n", least_pass * 1e3);
    }
    if (repeats > 1) std::printf("worst %.2fx\n", worst);
    return 0;
}
