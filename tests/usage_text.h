// The program's usage text, byte for byte, as the tests expect it on standard output.
#pragma once

#include <string>

// The adjacent literals join into one string with no separator, so each piece has to carry its own
// \n and leading spaces. The spaces before \n after "possible:" and after "spin lock" are part of
// the expected bytes, and an editor that trims or tidies them changes what the tests compare
// against. The one-pipe test in streams_test.cpp repeats the first and last lines as its own
// literals, so a change to either must be made there too. Being inline, the constant is one object
// however many test sources include it.
inline const std::string usage_text =
    "Zarnith\n"
    "  X <n>: number of repeats\n"
    "  m <n>: size of memory area to work on\n"
    "  r <n>: number of readers\n"
    "  w <n>: number of writers\n"
    "  R <function>: readers function\n"
    "  W <function>: writers function\n"
    "  s <n>: shift core assignment by n\n"
    "  g <n>: gap of n cores between readers and writers\n"
    "  p <n>: put pairs of 1 reader and 1 writer on neighbouring cores\n"
    "  b <t>: Insert a some kind of barrier before and after one iteration\n"
    "         Different values for t are possible: \n"
    "         - lock: lock/unlock a global lock (sequential execution)\n"
    "         - spin: lock/unlock a global spin lock \n"
    "         - counter: update a shared counter (like barrier plus update effort)\n"
    "         - barrier: insert a full memory barrier (hardware)\n"
    "  d: Insert direct write to shared data after each read in reader (write after read)\n"
    "  a: Perform an atomic increment of an address (write after read atomic)\n"
    "  c: Perform an atomic compare and set (write after read atomic without lock)\n"
    "  l: Perform cache line aligned accesses only\n"
    "  e: Use CAS to decide upon condition\n"
    "  f: Decide upon condition prior to CAS to decrease LOCK issues\n"
    "  j: Use disjunct data for each reader writer pair\n"
    "  t: Use every second core only (to suppress hyper-threading)\n"
    "  x: Access memory in a non-sequential manner (cross)\n"
    "  h: prints this help message\n";
