// The bytes a connection sends: a stream drawn from a seed and addressable by
// position, so the receiving side can work out what must come back at any
// offset without keeping a copy of what was sent. About half of the bytes are
// lower-case letters (the server must upper-case them), the rest are any byte
// value (the server must leave them alone).
#pragma once

#include <cstddef>
#include <cstdint>

#include "upper_case.h"

namespace upecho::harness {

// One step of the splitmix64 generator: advances `state`, returns a
// well-mixed 64-bit value. Also the tools' source of random choices.
std::uint64_t nextRandom(std::uint64_t& state);

// A value in [low, high], both included.
std::uint64_t randomBetween(std::uint64_t& state, std::uint64_t low, std::uint64_t high);

// Writes the bytes at positions [offset, offset + length) of the stream of `seed`.
void fillPattern(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t length);

// Turns a to z into A to Z in place, as the servers do, and nothing else.
using upecho::upperCase;

// Writes the echo the server owes for the same positions.
void fillExpectedEcho(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t length);

// Number of bytes in `received` that differ from the echo expected at `offset`;
// `firstWrong` gets the index of the first of them (length if none).
std::size_t countWrongBytes(std::uint64_t seed, std::uint64_t offset, const char* received,
                            std::size_t length, std::size_t& firstWrong);

}  // namespace upecho::harness
