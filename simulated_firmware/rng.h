// Simulated EFI_RNG_PROTOCOL for host unit tests. The bytes it hands out
// count up from `next`, so a test can tell which call filled which bytes.
//
//   auto rng = simfw::install_rng(fw);
//   rng->raw_supported = false;            // the RAW algorithm answers EFI_UNSUPPORTED
//   fw.fail("Rng.GetRNG", 1, EFI_DEVICE_ERROR);
//   ... code under test ...
//   EXPECT_EQ(rng->calls[0].algorithm, simfw::rng_algorithm::raw);
//
// Member names for calls() and fail(): "Rng.GetInfo", "Rng.GetRNG".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "efi/rng.h"
#include "simfw.h"

namespace simfw {

enum class rng_algorithm { firmware_default, raw, other };

struct rng_call {
  rng_algorithm algorithm;
  uint64_t length;
};

struct rng_sim {
  EFI_RNG_PROTOCOL table;  // first: the interface pointer is the struct's address
  bool raw_supported = true;
  uint8_t next = 0xa0;
  std::vector<rng_call> calls;        // GetRNG calls that got past fault injection
  std::vector<uint8_t> handed_out;    // every byte delivered, in order
};

// The bytes a fresh simulation hands out first: next, next + 1, ...
std::vector<uint8_t> rng_bytes(uint8_t first, size_t count);

// Install the protocol on a new handle; the firmware keeps the simulation alive.
std::shared_ptr<rng_sim> install_rng(firmware &fw);

}  // namespace simfw
