#pragma once

#include <cstddef>

// Whether all `size` bytes at `data` are zero. Every byte counts: a block
// taken for zeros becomes a hole in the copy.
bool IsAllZero(const char* data, size_t size);
