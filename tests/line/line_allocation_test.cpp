// A Line whose hidden object cannot be allocated. This program replaces the
// global allocation functions so that one chosen allocation can be refused;
// all others go to malloc and free as usual.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "line.h"
#include "trace_buffer.h"

namespace {
bool refuseNextAllocation = false;
}  // namespace

void* operator new(std::size_t size) {
  if (refuseNextAllocation) {
    refuseNextAllocation = false;
    throw std::bad_alloc();
  }
  if (void* storage = std::malloc(size == 0 ? 1 : size)) return storage;
  throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// GCC takes the free below for a mismatch with operator new, not seeing that
// this is the operator delete that pairs with the malloc above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* storage) noexcept { std::free(storage); }
#pragma GCC diagnostic pop
void operator delete(void* storage, std::size_t) noexcept { operator delete(storage); }
void operator delete(void* storage, const std::nothrow_t&) noexcept { operator delete(storage); }

namespace upecho::test {
namespace {

using LineAllocation = TraceTest;

TEST_F(LineAllocation, RefusedStorageReachesTheCallerWithNothingWritten) {
  refuseNextAllocation = true;
  EXPECT_THROW(Line(1, 2, 3, 4), std::bad_alloc);
  EXPECT_FALSE(refuseNextAllocation) << "the Line allocated nothing";
  EXPECT_EQ(trace.written(), "");
}

}  // namespace
}  // namespace upecho::test
