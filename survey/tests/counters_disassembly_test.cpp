// The machine code of the per-thread word kernels, as built into the survey's library. Inside the
// loop that runs a chunk of operations, the only accesses must be the ones the kernel names, on
// its one word, 64 bits wide, in order, once per turn: a load then a store (increment), one
// locked add (locked_add) or one store (store); between chunks, one look at the phase and nothing
// else: no store of the count (the thread notes it outside the loop, when the phase has moved).
// The checker is itself tested on listings altered to show each fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "objdump_util.h"

namespace {

using namespace objdump_util;

enum class access_t { load, store, locked_add };

// A kernel as the checker knows it: the start of its function's name, up to the parenthesis, and
// the accesses one turn of its chunk loop must make.
struct kernel_t {
    const char* function;
    std::vector<access_t> accesses;  // of one operation, in order
};

const kernel_t increment{"counter_increment_loop(", {access_t::load, access_t::store}};
const kernel_t locked_add{"counter_locked_add_loop(", {access_t::locked_add}};
const kernel_t store{"counter_store_loop(", {access_t::store}};

code_t function(const kernel_t& k)
{
    // Static, so the object file is disassembled once, on first use, and later tests share the
    // listing. The function's code is returned by value, which lets a test alter its copy.
    static const std::map<std::string, code_t> listing = object_listing(SURVEY_LIB, "steady.cpp.o", SURVEY_OBJDUMP);
    return function_named(listing, k.function);
}

bool is_reg64(const std::string& a)
{
    // The second half of the test covers %r8 to %r15: a digit must follow %r and the last
    // character must be a digit too, so narrower forms such as %r8d are turned away.
    static const std::vector<std::string> named = {"%rax", "%rbx", "%rcx", "%rdx", "%rsi", "%rdi", "%rbp"};
    return std::find(named.begin(), named.end(), a) != named.end() ||
           (a.size() <= 4 && a.starts_with("%r") && isdigit(static_cast<unsigned char>(a[2])) && isdigit(static_cast<unsigned char>(a.back())));
}

// The access an instruction makes, if it is one of the three, and the memory operand it uses.
std::optional<access_t> access_of(const insn_t& in)
{
    if (in.args.size() != 2)
        return std::nullopt;
    // Operands are in AT&T order, source first and destination last, so memory in second place is
    // what gets written.
    const bool to_memory = is_memory(in.args[1]) && !is_memory(in.args[0]);
    // The width must be certain: the q suffix states 64 bits, while a plain add takes its width
    // from the register, which must then be a 64-bit one.
    if (in.locked && to_memory && (in.op == "addq" || in.op == "incq" || (in.op == "add" && is_reg64(in.args[0]))))
        return access_t::locked_add;
    // Vector moves such as movdqu end here and count as none of the three, as does an add without
    // the lock prefix.
    if (in.op != "mov" && in.op != "movq")
        return std::nullopt;
    if (to_memory && is_reg64(in.args[0]))
        return access_t::store;
    if (is_memory(in.args[0]) && is_reg64(in.args[1]))
        return access_t::load;
    return std::nullopt;
}

const char* name_of(access_t a)
{
    // These words go into the fault messages, and the altered cases below search for them, as in
    // "not a 64-bit locked add".
    return a == access_t::load ? "load" : a == access_t::store ? "store" : "locked add";
}

std::string memory_operand(const insn_t& in)
{
    return is_memory(in.args[1]) ? in.args[1] : in.args[0];
}

// The look at the phase: the 64-bit word loaded, or compared in memory.
bool is_phase_look(const insn_t& in)
{
    if (in.args.size() != 2)
        return false;
    if (in.op == "mov" && is_memory(in.args[0]))
        return is_reg64(in.args[1]);
    return (in.op == "cmp" || in.op == "cmpq") && is_memory(in.args[1]);
}

std::vector<std::string> faults_of(const kernel_t& k, const code_t& code)
{
    if (code.empty())
        return {"the function is not in the listing"};
    std::vector<std::string> faults;
    for (const insn_t& in : code)
        add_foreign_faults(in, faults);
    // The chunk loop is the innermost loop with an access in it; the loop around the chunks holds it.
    const std::vector<loop_t> all = loops(code);
    const auto span = [](const loop_t& l) { return l.to - l.from; };
    const loop_t* chunk = nullptr;
    for (const loop_t& l : all)
        if (std::any_of(code.begin(), code.end(), [&](const insn_t& in) { return l.holds(in) && accesses_memory(in); }) &&
            (chunk == nullptr || span(l) < span(*chunk)))
            chunk = &l;
    if (chunk == nullptr)
        return {"no loop runs the operations"};
    const loop_t* outer = nullptr;
    for (const loop_t& l : all)
        if (l.from <= chunk->from && chunk->to <= l.to && span(l) > span(*chunk))
            outer = &l;

    std::vector<const insn_t*> inside, between;
    for (const insn_t& in : code) {
        if (!accesses_memory(in))
            continue;
        if (chunk->holds(in))
            inside.push_back(&in);
        else if (outer != nullptr && outer->holds(in))
            between.push_back(&in);
    }
    // Between chunks: the look, and nothing else; above all no store of the count beside the
    // operations.
    const insn_t* look = nullptr;
    for (const insn_t* in : between) {
        if (is_phase_look(*in) && look == nullptr)
            look = in;
        else
            faults.push_back(std::string(access_of(*in) == access_t::store ? "a store" : "an access") +
                             " between chunks beside the look at the phase: \"" + in->text + "\"");
    }
    if (look == nullptr)
        faults.push_back(outer == nullptr ? "the look at the phase is not in a loop around the operations"
                                          : "no look at the phase between chunks: it is looked at every operation");
    if (inside.size() != k.accesses.size()) {
        faults.push_back(std::to_string(inside.size()) + " accesses in the chunk loop instead of " +
                         std::to_string(k.accesses.size()));
    } else {
        for (size_t i = 0; i < inside.size(); ++i) {
            const std::optional<access_t> a = access_of(*inside[i]);
            if (a != k.accesses[i])
                faults.push_back("access " + std::to_string(i + 1) + " is not a 64-bit " + name_of(k.accesses[i]) +
                                 ": \"" + inside[i]->text + "\"");
            else if (memory_operand(*inside[i]) != memory_operand(*inside[0]))
                faults.push_back("the accesses are not all on the one word: \"" + inside[i]->text + "\"");
        }
    }
    return faults;
}

class counters_listing : public testing::TestWithParam<kernel_t> {};

TEST_P(counters_listing, performs_the_named_accesses_once_per_operation)
{
    SKIP_WHEN_SANITIZED();
    const std::vector<std::string> faults = faults_of(GetParam(), function(GetParam()));
    EXPECT_EQ(faults, std::vector<std::string>{}) << joined(faults);
}

INSTANTIATE_TEST_SUITE_P(kernels, counters_listing, testing::Values(increment, locked_add, store),
                         [](const testing::TestParamInfo<kernel_t>& p) {
                             std::string name = p.param.function;
                             // Cuts the 8 characters of counter_ and everything from _loop( on:
                             // counter_locked_add_loop( has _loop( at 18, so 10 characters remain,
                             // locked_add. GoogleTest allows no parenthesis in a test name.
                             return name.substr(8, name.find("_loop(") - 8);
                         });

// ---------------------------------------------------------------------------------------------
// The checker on listings altered to show each fault.

which_t is(access_t a)
{
    return [a](const insn_t& in) { return access_of(in) == a; };
}

using altered = altered_t<kernel_t>;

class counters_altered : public testing::TestWithParam<altered> {};

TEST_P(counters_altered, the_checker_reports_the_fault)
{
    SKIP_WHEN_SANITIZED();
    expect_fault_found(GetParam(), function, faults_of);
}

INSTANTIATE_TEST_SUITE_P(
    faults, counters_altered,
    testing::Values(
        altered{"lock_prefix_removed", locked_add,
                  [](const code_t& c) { return replaced(c, is(access_t::locked_add), "addq $0x1,(%rsi)"); },
                  "not a 64-bit locked add"},
        altered{"increment_merged_into_one_instruction", increment,
                  [](const code_t& c) {
                      return replaced(dropped(c, is(access_t::store)), is(access_t::load), "addq $0x1,(%rsi)");
                  },
                  "1 accesses in the chunk loop instead of 2"},
        altered{"load_hoisted_out_of_the_chunk", increment,
                  [](const code_t& c) {
                      return replaced(c, is(access_t::load), first_match(c, is(access_t::load)).text, c.front().addr);
                  },
                  "1 accesses in the chunk loop instead of 2"},
        altered{"store_narrowed", store,
                  [](const code_t& c) { return replaced(c, is(access_t::store), "mov %eax,(%rsi)"); },
                  "not a 64-bit store"},
        altered{"store_vectorised", store,
                  [](const code_t& c) { return replaced(c, is(access_t::store), "movdqu %xmm0,(%rsi)"); },
                  "vector register"},
        altered{"store_to_another_word", increment,
                  [](const code_t& c) { return replaced(c, is(access_t::store), "mov %rax,0x8(%rsi)"); },
                  "not all on the one word"},
        // The frame that stored the thread's count after every chunk, beside the operations.
        altered{"count_stored_after_each_chunk", store,
                  [](const code_t& c) { return inserted(c, first_match(c, is_phase_look).addr + 1, "mov %r8,0x8(%r9)"); },
                  "a store between chunks"},
        altered{"count_stored_after_each_chunk_of_locked_adds", locked_add,
                  [](const code_t& c) { return inserted(c, first_match(c, is_phase_look).addr + 1, "mov %r8,0x8(%rdi)"); },
                  "a store between chunks"},
        altered{"phase_looked_at_every_operation", locked_add,
                  [](const code_t& c) {
                      return replaced(c, is_phase_look, first_match(c, is_phase_look).text,
                                      first_match(c, is(access_t::locked_add)).addr + 1);
                  },
                  "looked at every operation"}),
    [](const testing::TestParamInfo<altered>& p) { return std::string(p.param.name); });

}  // namespace
