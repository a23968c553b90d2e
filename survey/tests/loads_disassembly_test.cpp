// The machine code of the loaded study's load kernels, as built into the study's library. A load's
// rate means what it says only if each step of its loop is the access it names, one at a time:
// compute, a multiply and an add in registers and no memory access; a stream, one plain 64-bit
// load and one plain store a line (64 bytes) apart from the last; atomics, one locked add; the
// neighbour line, one plain store. Nothing vectorised, no call or string instruction in the loop.
// The checker is itself tested on listings altered to show each fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "objdump_util.h"

namespace {

using namespace objdump_util;

struct kernel_t {
    const char* function;
    int loads;      // plain memory reads in the loop
    int stores;     // plain memory writes
    int locked;     // locked read-modify-writes
    bool multiply;  // an imul in the loop
};

const kernel_t compute{"compute_steps(", 0, 0, 0, true};
const kernel_t stream{"stream_lines(", 1, 1, 0, false};
const kernel_t atomics{"locked_adds(", 0, 0, 1, false};
const kernel_t neighbour{"neighbour_stores(", 0, 1, 0, false};

// The study's archive lies beside the measuring layer's.
std::string loaded_library()
{
    std::string lib = SURVEY_LIB;
    return lib.substr(0, lib.rfind('/') + 1) + "libsurvey_study_loaded.a";
}

code_t function(const kernel_t& k)
{
    static const std::map<std::string, code_t> listing = object_listing(loaded_library(), "loads.cpp.o", SURVEY_OBJDUMP);
    return function_named(listing, k.function);
}

// What is wrong with `code` as the kernel `k`; empty when nothing is.
std::vector<std::string> faults_of(const kernel_t& k, const code_t& code)
{
    std::vector<std::string> faults;
    const std::vector<loop_t> all = loops(code);
    if (all.size() != 1) {
        faults.push_back(std::to_string(all.size()) + " loops, not one");
        return faults;
    }
    int loads = 0, stores = 0, locked = 0;
    bool multiply = false;
    for (const insn_t& in : code) {
        if (!all[0].holds(in))
            continue;
        add_foreign_faults(in, faults);
        multiply = multiply || in.op.starts_with("imul");
        if (!accesses_memory(in))
            continue;
        if (in.locked) {
            ++locked;
            continue;
        }
        const bool writes = is_memory(in.args.back()) && !in.op.starts_with("cmp") && !in.op.starts_with("test");
        const bool reads = !in.op.starts_with("mov") || !writes;
        stores += writes;
        loads += reads;
    }
    const auto count = [&](const char* what, int got, int want) {
        if (got != want)
            faults.push_back(std::to_string(got) + " " + what + " in the loop, not " + std::to_string(want));
    };
    count("plain loads", loads, k.loads);
    count("plain stores", stores, k.stores);
    count("locked instructions", locked, k.locked);
    if (multiply != k.multiply)
        faults.push_back(k.multiply ? "no multiply in the chain" : "a multiply in the loop");
    return faults;
}

TEST(loads_disassembly, each_kernel_is_the_access_it_names)
{
    SKIP_WHEN_SANITIZED();
    for (const kernel_t& k : {compute, stream, atomics, neighbour}) {
        const code_t code = function(k);
        ASSERT_FALSE(code.empty()) << "no " << k.function << " in " << loaded_library();
        EXPECT_EQ(joined(faults_of(k, code)), "") << k.function;
    }
    // The stream steps a line at a time: its pointer or index grows by 64 bytes (or by one line
    // scaled by 64) each turn.
    const code_t code = function(stream);
    bool line_step = false;
    for (const insn_t& in : code)
        line_step = line_step || (in.op.starts_with("add") && !in.args.empty() && in.args[0] == "$0x40");
    EXPECT_TRUE(line_step) << "the stream does not step by a line";
}

TEST(loads_disassembly, the_checker_finds_each_fault)
{
    SKIP_WHEN_SANITIZED();
    const code_t adds = function(atomics), streams = function(stream), chain = function(compute);
    ASSERT_FALSE(adds.empty());
    const auto is_lock = [](const insn_t& in) { return in.locked; };
    const auto is_load = [](const insn_t& in) { return in.op.starts_with("mov") && is_memory(in.args.front()); };
    const auto is_imul = [](const insn_t& in) { return in.op.starts_with("imul"); };
    struct fault_t {
        const char* what;
        kernel_t kernel;
        code_t code;
    };
    const std::vector<fault_t> cases = {
        {"a plain add for the locked one", atomics, replaced(adds, is_lock, "addq $0x1,(%rdi)")},
        {"the stream's load dropped", stream, replaced(streams, is_load, "mov %rdx,%rdx")},
        {"a vector load for the stream's", stream, replaced(streams, is_load, "movdqu (%rax),%xmm0")},
        {"the chain folded to an add", compute, replaced(chain, is_imul, "add %rsi,%rax")},
        {"a second store beside the neighbour's", neighbour,
         inserted(function(neighbour), first_match(function(neighbour), [](const insn_t& in) {
                      return in.op.starts_with("mov") && is_memory(in.args.back());
                  }).addr, "mov %rax,0x8(%rdi)")},
    };
    for (const fault_t& c : cases)
        EXPECT_NE(joined(faults_of(c.kernel, sorted(c.code))), "") << c.what << " passed";
}

}  // namespace
