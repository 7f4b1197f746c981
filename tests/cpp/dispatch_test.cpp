// The kernel choice: which kernels a CPU with given features may run and
// which one the searches use; that each kernel file's flags let the compiler
// use exactly what the kernel requires; and that detection on this machine
// agrees with what the OS reports.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "search/kernels/kernel.hpp"

namespace melvora::search {
namespace {

// The features, by the names Linux gives them in /proc/cpuinfo.
struct feature_name {
    cpu_features feature;
    const char* name;
};

constexpr feature_name feature_names[] = {
    {cpu::sse2, "sse2"},         {cpu::sse3, "pni"},          {cpu::ssse3, "ssse3"},
    {cpu::sse4_1, "sse4_1"},     {cpu::sse4_2, "sse4_2"},     {cpu::popcnt, "popcnt"},
    {cpu::avx, "avx"},           {cpu::avx2, "avx2"},         {cpu::fma, "fma"},
    {cpu::f16c, "f16c"},         {cpu::bmi1, "bmi1"},         {cpu::bmi2, "bmi2"},
    {cpu::lzcnt, "abm"},         {cpu::movbe, "movbe"},       {cpu::avx512f, "avx512f"},
    {cpu::avx512cd, "avx512cd"}, {cpu::avx512bw, "avx512bw"}, {cpu::avx512dq, "avx512dq"},
    {cpu::avx512vl, "avx512vl"}, {cpu::avx512vbmi2, "avx512_vbmi2"},
    {cpu::ymm_state, "(YMM state)"}, {cpu::zmm_state, "(ZMM state)"},
    {cpu::unlisted, "(an instruction set not listed)"},
};

std::string describe(cpu_features f) {
    std::string out;
    for (const feature_name& n : feature_names) {
        if (f & n.feature) out += std::string(out.empty() ? "" : " ") + n.name;
    }
    return out.empty() ? "(none)" : out;
}

TEST(KernelDispatch, ScalarFirstThenTheVectorKernelsTheCpuRuns) {
    const auto kernels = available_kernels();
    ASSERT_FALSE(kernels.empty());
    EXPECT_EQ(kernels.front(), &scalar_kernel());
#if defined(MELVORA_X86_64_KERNELS)
    // SSE2 is part of x86-64 itself.
    ASSERT_GE(kernels.size(), 2u);
    EXPECT_STREQ(kernels[1]->name, "sse2");
#endif
#if defined(MELVORA_AARCH64_KERNELS)
    ASSERT_EQ(kernels.size(), 2u);
    EXPECT_STREQ(kernels[1]->name, "neon");
#endif
    EXPECT_EQ(&active_kernel(), &default_kernel(detected_cpu_features()));
    EXPECT_FALSE(select_kernel("no-such-kernel"));
    for (const kernel* k : kernels) {
        ASSERT_TRUE(select_kernel(k->name));
        EXPECT_EQ(&active_kernel(), k);
    }
}

// The build's baseline is what the scalar kernel's file was compiled for; a
// kernel file's own flags add to it. MSVC reports only part of what /arch
// allows, so there only the first direction can be checked.
TEST(KernelDispatch, EachKernelsFlagsAllowExactlyWhatItRequires) {
    const cpu_features baseline = scalar_kernel().compiled_for;
    for (const kernel* k : choose_kernels(~cpu_features{0})) {
        const cpu_features allowed = k->compiled_for & ~baseline;
        const cpu_features required = k->required & ~baseline;
        EXPECT_EQ(allowed & ~required, 0u)
            << k->name << ": its flags let the compiler use " << describe(allowed & ~required)
            << ", which the kernel does not require";
#if !(defined(_MSC_VER) && !defined(__clang__))
        EXPECT_EQ(required & ~allowed, 0u)
            << k->name << " requires " << describe(required & ~allowed)
            << ", which its flags do not let the compiler use";
#endif
    }
}

#if defined(MELVORA_X86_64_KERNELS)

// Feature sets as real machines report them. Haswell, and every later Intel
// or AMD CPU with AVX2, has all of these; the OS saves the YMM registers.
constexpr cpu_features haswell = cpu::sse2 | cpu::sse3 | cpu::ssse3 | cpu::sse4_1 | cpu::sse4_2 |
                                 cpu::popcnt | cpu::avx | cpu::avx2 | cpu::fma | cpu::f16c |
                                 cpu::bmi1 | cpu::bmi2 | cpu::lzcnt | cpu::movbe |
                                 cpu::ymm_state;
// Skylake-SP and later, Zen 4: the five AVX-512 subsets, ZMM state saved.
constexpr cpu_features skylake_avx512 = haswell | cpu::avx512f | cpu::avx512cd | cpu::avx512bw |
                                        cpu::avx512dq | cpu::avx512vl | cpu::zmm_state;
// Ice Lake and later, Zen 4: VBMI2 besides.
constexpr cpu_features ice_lake = skylake_avx512 | cpu::avx512vbmi2;
constexpr cpu_features avx512_f_bw =
    haswell | cpu::avx512f | cpu::avx512bw | cpu::zmm_state;

std::vector<std::string> names(const std::vector<const kernel*>& kernels) {
    std::vector<std::string> out;
    for (const kernel* k : kernels) out.push_back(k->name);
    return out;
}

struct choice_case {
    const char* what;
    cpu_features features;
    std::vector<std::string> available;
    std::string picked;
};

const choice_case choice_cases[] = {
    {"nothing", 0, {"scalar"}, "scalar"},
    {"SSE2 only", cpu::sse2, {"scalar", "sse2"}, "sse2"},
    {"AVX2 without BMI2", haswell & ~cpu::bmi2, {"scalar", "sse2"}, "sse2"},
    {"AVX2 without FMA", haswell & ~cpu::fma, {"scalar", "sse2"}, "sse2"},
    {"AVX2 without LZCNT", haswell & ~cpu::lzcnt, {"scalar", "sse2"}, "sse2"},
    {"AVX2 complete", haswell, {"scalar", "sse2", "avx2"}, "avx2"},
    {"AVX2, YMM not saved by the OS", haswell & ~cpu::ymm_state, {"scalar", "sse2"}, "sse2"},
    {"AVX-512 F and BW only", avx512_f_bw, {"scalar", "sse2", "avx2"}, "avx2"},
    // The AVX-512 kernel runs on Skylake-SP, for tests that force it, but
    // is the default only from Ice Lake on, where it was measured to pay.
    {"AVX-512 of Skylake-SP", skylake_avx512, {"scalar", "sse2", "avx2", "avx512"}, "avx2"},
    {"AVX-512 of Ice Lake", ice_lake, {"scalar", "sse2", "avx2", "avx512"}, "avx512"},
    {"AVX-512, ZMM not saved by the OS", skylake_avx512 & ~cpu::zmm_state,
     {"scalar", "sse2", "avx2"}, "avx2"},
    {"Ice Lake, ZMM not saved by the OS", ice_lake & ~cpu::zmm_state,
     {"scalar", "sse2", "avx2"}, "avx2"},
    {"AVX-512 without BMI2", skylake_avx512 & ~cpu::bmi2, {"scalar", "sse2"}, "sse2"},
    {"Ice Lake without BMI2", ice_lake & ~cpu::bmi2, {"scalar", "sse2"}, "sse2"},
};

TEST(KernelDispatch, ChoiceFollowsTheFeatures) {
    for (const choice_case& c : choice_cases) {
        const std::vector<const kernel*> chosen = choose_kernels(c.features);
        EXPECT_EQ(names(chosen), c.available) << c.what << ": " << describe(c.features);
        ASSERT_FALSE(chosen.empty()) << c.what;
        EXPECT_EQ(default_kernel(c.features).name, c.picked) << c.what;
    }
}

#if defined(__linux__)
// /proc/cpuinfo lists what the CPU has and Linux enables: Linux drops the AVX
// and AVX-512 flags when it does not save their registers.
TEST(KernelDispatch, DetectionAgreesWithProcCpuinfo) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
    }
    if (line.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    std::istringstream words(line.substr(line.find(':') + 1));
    const std::set<std::string> flags{std::istream_iterator<std::string>(words), {}};

    cpu_features expected = 0;
    for (const feature_name& n : feature_names) {
        if (flags.count(n.name)) expected |= n.feature;
    }
    if (flags.count("avx")) expected |= cpu::ymm_state;
    if (flags.count("avx512f")) expected |= cpu::zmm_state;
    EXPECT_EQ(describe(detected_cpu_features()), describe(expected));
}
#endif

#endif

}  // namespace
}  // namespace melvora::search
